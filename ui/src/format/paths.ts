// The core refuses a path that is not absolute with advice for the desktop
// window ("Choose a file with the file dialog."). A page served to a browser
// has no file dialog: there the same refusal tells the user to type the path.

const TYPE_PATH = 'Type an absolute path, beginning with /.';

const DIALOG_ADVICE: { pattern: RegExp; browser: (label: string) => string }[] = [
  { pattern: /^Choose a file with the file dialog\.$/, browser: () => TYPE_PATH },
  { pattern: /^Choose a folder with the folder dialog\.$/, browser: () => 'Type an absolute path of a folder, beginning with /.' },
  { pattern: /^(.+) must be chosen with the file dialog \(absolute paths\)\.$/, browser: (label) => `${label} must be an absolute path. ${TYPE_PATH}` },
];

/** A message as a user of `mode` should read it: dialog advice becomes typing advice in a browser. */
export function pathWorded(message: string, mode: string | null): string {
  if (mode !== 'browser') return message;
  for (const a of DIALOG_ADVICE) {
    const m = a.pattern.exec(message);
    if (m) return a.browser(m[1] ?? '');
  }
  return message;
}
