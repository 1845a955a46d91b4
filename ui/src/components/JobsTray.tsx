// Running jobs in the status bar, with progress and Cancel; jobs outlive the
// dialog that started them.
import { useEffect, useRef, useState } from 'react';
import { bridgeMode } from '../ipc/bridge';
import { cancelJob, dismissJob, jobHeadline, jobStatusText, jobsStore, progressFraction, progressText, shownJobs, type Job } from '../state/jobs';
import { useStore } from '../state/store';
import { useDismiss } from './GridMenu';

export function JobsTray() {
  const jobs = shownJobs(useStore(jobsStore));
  const [open, setOpen] = useState(false);
  const tray = useRef<HTMLDivElement>(null);
  if (jobs.length === 0) return null;
  const running = jobs.filter((j) => j.state === 'running').length;
  return (
    <div className="jobs" ref={tray}>
      <button aria-expanded={open} onClick={() => setOpen(!open)}>
        Jobs {running > 0 ? `(${running} running)` : `(${jobs.length})`}
      </button>
      {open && <JobsPanel jobs={jobs} tray={tray} onClose={() => setOpen(false)} />}
    </div>
  );
}

// Like every popup of the page, the panel closes on Escape and on a click elsewhere.
function JobsPanel(props: { jobs: Job[]; tray: React.RefObject<HTMLDivElement | null>; onClose: () => void }) {
  useDismiss(props.tray, props.onClose);
  // A running job's age keeps counting between its reports (a server that
  // does not answer sends none).
  const running = props.jobs.some((j) => j.state === 'running');
  const [now, setNow] = useState(Date.now());
  useEffect(() => {
    setNow(Date.now());
    if (!running) return undefined;
    const tick = setInterval(() => setNow(Date.now()), 500);
    return () => clearInterval(tick);
  }, [running, props.jobs]);
  return (
    <div className="jobs-panel" role="dialog" aria-label="Jobs">
      {props.jobs.map((j) => {
        const f = progressFraction(j.progress);
        return (
          <div key={j.id} className={'job ' + j.state}>
            <div className="job-label">{j.label}</div>
            <div className="job-progress">
              {j.state === 'running' ? (
                <progress max={1} value={f ?? undefined} aria-label={progressText(j.kind, j.progress)} />
              ) : (
                <span>{jobHeadline(j, bridgeMode())}</span>
              )}
              <span className="muted">{jobStatusText(j, now)}</span>
            </div>
            {j.state === 'running' ? (
              <button disabled={j.cancelAsked === true} onClick={() => void cancelJob(j.id)}>{j.cancelAsked ? 'Cancelling…' : 'Cancel'}</button>
            ) : (
              <button onClick={() => dismissJob(j.id)}>Dismiss</button>
            )}
          </div>
        );
      })}
    </div>
  );
}
