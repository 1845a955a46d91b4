// The engine's mark on a badge coloured by its hue (lighter in the light theme).
import type { EngineInfo } from '../../ipc/types';

export function EngineBadge(props: { engine: EngineInfo | null; fallback: string }) {
  const hue = props.engine?.hue ?? 220;
  const mark = props.engine?.mark ?? props.fallback.slice(0, 2).toUpperCase();
  return (
    <span className="engine-badge" style={{ ['--hue' as string]: String(hue) }} aria-hidden="true" title={props.engine?.name ?? props.fallback}>
      {mark}
    </span>
  );
}
