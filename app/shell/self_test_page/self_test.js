// Exercises the bridge against the echo host and reports what it saw with the
// "report" command, so a test outside the window can check it.
(async () => {
  const { invoke, listen } = window.corvalith;
  const results = {};
  const settle = (promise) =>
    promise.then((value) => ({ resolved: value }), (error) => ({ rejected: error }));
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  results.echo = await settle(invoke('echo', { text: 'h\u00e9llo \u2028 </script> "q"', n: 42 }));
  results.fail = await settle(invoke('fail', { message: 'it failed' }));
  results.unknown = await settle(invoke('no_such_command', {}));
  results.refused = await settle(invoke('fs:read_file', { path: '/etc/passwd' }));

  const heard = new Promise((resolve) => listen('self-test-event', (e) => resolve(e)));
  results.emit = await settle(invoke('emit', { event: 'self-test-event', payload: { n: 1, s: 'x' } }));
  results.event = await Promise.race([heard, sleep(5000).then(() => 'no event')]);

  results.update = await settle(invoke('updater:check', {}));

  try {
    // The content policy allows no eval.
    results.eval = String(eval('1 + 1'));
  } catch (e) {
    results.eval = 'blocked';
  }
  results.secure = window.isSecureContext;
  // Pages of another origin are refused: no new window, no navigation.
  results.opened = window.open('file:///etc/hostname') === null ? 'refused' : 'opened';
  window.location.href = 'file:///etc/hostname';
  await sleep(500);
  results.location = window.location.href;
  results.size = [window.innerWidth, window.innerHeight];

  const ok =
    results.echo.resolved && results.echo.resolved.n === 42 &&
    results.fail.rejected && results.fail.rejected.kind === 'invalid_input' &&
    typeof results.refused.rejected === 'string' &&
    results.event && results.event.payload && results.event.payload.n === 1;
  document.getElementById('status').textContent = ok ? 'All bridge checks passed.' : 'Some checks failed.';
  document.getElementById('results').textContent = JSON.stringify(results, null, 2);
  // Let the page paint before the test takes its screenshot.
  await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
  await invoke('report', results);
})();
