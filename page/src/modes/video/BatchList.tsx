// The column of video batches: new, generate all, import, one entry per batch, delete.
import { formatDateTime } from '../../helpers/format';
import { isCardRunning, type VideoBatch } from './model';

interface Props {
  batches: readonly VideoBatch[];
  currentId: string | undefined;
  canGenerateAll: boolean;
  onNew: () => void;
  onGenerateAll: () => void;
  onImport: () => void;
  onPick: (batch: VideoBatch) => void;
  onDelete: () => void;
}

function batchState(batch: VideoBatch): string {
  const active = batch.cards.filter((c) => isCardRunning(c.status)).length;
  if (active) return `生成中 ${active}`;
  const done = batch.cards.filter((c) => c.status === 'completed').length;
  return done ? `已完成 ${done}` : '草稿批次';
}

export function BatchList(p: Props) {
  return (
    <aside className="marlix-video-batches">
      <div className="marlix-video-batches-head">
        <span className="marlix-dock-heading">视频批次</span>
        <span className="marlix-dock-note">{`${p.batches.length} 个`}</span>
        <button type="button" className="marlix-button" onClick={p.onNew}>
          新建
        </button>
        <button type="button" className="marlix-button" disabled={!p.canGenerateAll} onClick={p.onGenerateAll}>
          全部
        </button>
      </div>
      <button type="button" className="marlix-button" onClick={p.onImport}>
        导入 JSONL 视频任务
      </button>
      <div className="marlix-dock-note">左侧管理批次，右侧卡片负责视频生成</div>
      <div className="marlix-video-batch-list">
        {p.batches.map((batch) => (
          <button
            type="button"
            key={batch.id}
            className={`marlix-card marlix-video-batch${batch.id === p.currentId ? ' marlix-is-current' : ''}`}
            onClick={() => p.onPick(batch)}
            data-testid="video-batch"
          >
            <span className="marlix-video-batch-name">{batch.name}</span>
            <span className="marlix-dock-note">{`${batch.cards.length} 张 · ${batchState(batch)}`}</span>
            <span className="marlix-dock-note">
              {`${batch.references.filter((r) => r.kind !== 'audio').length} 张参考图 · `}
              {formatDateTime(batch.createdAt)}
            </span>
          </button>
        ))}
      </div>
      <button type="button" className="marlix-button marlix-button-danger" onClick={p.onDelete}>
        删除当前批次
      </button>
    </aside>
  );
}
