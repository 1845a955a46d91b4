// Running jobs in the status bar, with progress and Cancel; jobs outlive the
// dialog that started them.
import { useState } from 'react';
import { formatDuration } from '../format/text';
import { cancelJob, dismissJob, jobsStore, progressFraction, progressText, shownJobs } from '../state/jobs';
import { useStore } from '../state/store';

export function JobsTray() {
  const jobs = shownJobs(useStore(jobsStore));
  const [open, setOpen] = useState(false);
  if (jobs.length === 0) return null;
  const running = jobs.filter((j) => j.state === 'running').length;
  return (
    <div className="jobs">
      <button aria-expanded={open} onClick={() => setOpen(!open)}>
        Jobs {running > 0 ? `(${running} running)` : `(${jobs.length})`}
      </button>
      {open && (
        <div className="jobs-panel" role="dialog" aria-label="Jobs">
          {jobs.map((j) => {
            const f = progressFraction(j.progress);
            return (
              <div key={j.id} className={'job ' + j.state}>
                <div className="job-label">{j.label}</div>
                <div className="job-progress">
                  {j.state === 'running' ? (
                    <progress max={1} value={f ?? undefined} aria-label={progressText(j.kind, j.progress)} />
                  ) : (
                    <span>{j.state === 'cancelled' ? 'Cancelled' : j.state === 'done' ? 'Done' : j.message}</span>
                  )}
                  <span className="muted">{progressText(j.kind, j.progress)} · {formatDuration(Date.now() - j.started)}</span>
                </div>
                {j.state === 'running' ? (
                  <button onClick={() => void cancelJob(j.id)}>Cancel</button>
                ) : (
                  <button onClick={() => dismissJob(j.id)}>Dismiss</button>
                )}
              </div>
            );
          })}
        </div>
      )}
    </div>
  );
}
