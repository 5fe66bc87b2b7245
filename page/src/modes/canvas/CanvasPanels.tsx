// The bands under the canvas's header: the version history (restored as copies) and the run queue.
import type { CanvasDocument } from '../../ipc/records';
import { formatDateTime } from '../../helpers/format';
import type { CanvasRunEntry } from './state';

const STATUS_WORD = { waiting: '排队', running: '运行中', succeeded: '完成', failed: '失败', stopped: '未提交' } as const;

export function VersionHistory({
  versions,
  busy,
  onRestore,
  onClose,
}: {
  versions: CanvasDocument[];
  busy: boolean;
  onRestore: (version: CanvasDocument) => void;
  onClose: () => void;
}) {
  return (
    <div className="marlix-canvas-history" inert={busy}>
      <span>自动保留最近 20 次保存 · 恢复为副本</span>
      {versions.length ? (
        <div className="marlix-canvas-history-versions">
          {versions
            .map((v, k) => ({ v, k }))
            .reverse()
            .map(({ v, k }) => (
              <button key={k} type="button" className="marlix-button" onClick={() => onRestore(v)}>
                {v.updated_at ? formatDateTime(v.updated_at) : `版本 ${k + 1}`} · {v.nodes.length} 节点
              </button>
            ))}
        </div>
      ) : (
        <span className="marlix-canvas-note">当前没有历史版本</span>
      )}
      <button type="button" className="marlix-button" onClick={onClose}>
        关闭
      </button>
    </div>
  );
}

export function RunQueue({
  queue,
  runAll,
  onStop,
  onClear,
}: {
  queue: readonly CanvasRunEntry[];
  runAll: boolean;
  onStop: () => void;
  onClear: () => void;
}) {
  const succeeded = queue.filter((e) => e.status === 'succeeded').length;
  return (
    <div className="marlix-canvas-queue">
      <strong>运行队列</strong>
      <span>
        {succeeded} / {queue.length} 完成
      </span>
      {runAll ? (
        <button type="button" className="marlix-button" onClick={onStop}>
          停止后续节点
        </button>
      ) : (
        <button type="button" className="marlix-button" onClick={onClear}>
          清空队列记录
        </button>
      )}
      <div className="marlix-canvas-queue-list">
        {queue.map((e) => (
          <div key={e.nodeId} className={`marlix-canvas-queue-entry is-${e.status}`} data-node-id={e.nodeId}>
            <span title={e.nodeId}>{e.nodeId.length > 18 ? `${e.nodeId.slice(0, 18)}…` : e.nodeId}</span>
            <span className="marlix-canvas-queue-status">{STATUS_WORD[e.status]}</span>
            {typeof e.creditsCost === 'number' && <span>{e.creditsCost.toFixed(2)} 积分</span>}
            {typeof e.durationMs === 'number' && <span>{(e.durationMs / 1000).toFixed(1)} 秒</span>}
            {e.message && (
              <span className="marlix-canvas-queue-message" title={e.message}>
                {e.message}
              </span>
            )}
          </div>
        ))}
      </div>
    </div>
  );
}
