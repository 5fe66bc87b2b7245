// The run log under the grid: the newest line kept in sight, each line coloured by its kind.
import { useLayoutEffect, useRef } from 'react';
import type { LogLine } from './batch-store';

export function RunLog({ lines }: { lines: readonly LogLine[] }) {
  const box = useRef<HTMLDivElement>(null);
  const last = lines[lines.length - 1]?.id;
  useLayoutEffect(() => {
    const el = box.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [last]);
  return (
    <div ref={box} className="marlix-batch-log" data-testid="batch-log">
      {lines.length === 0 ? (
        <div className="marlix-batch-log-empty">暂无日志</div>
      ) : (
        lines.map((line) => (
          <div key={line.id} className={`marlix-batch-log-line marlix-log-${line.type}`}>
            {line.text}
          </div>
        ))
      )}
    </div>
  );
}
