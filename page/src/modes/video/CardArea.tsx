// The cards of the current batch with their header: counts, selection and the two generate buttons.
import type { VideoCard } from './model';
import { VideoCardView, type CardActions } from './VideoCardView';

interface Props {
  cards: readonly VideoCard[];
  selected: ReadonlySet<string>;
  busy: ReadonlySet<string>;
  currentId: string | undefined;
  runningCount: number;
  canGenerateSelected: boolean;
  canGenerateAll: boolean;
  actions: CardActions;
  onSelect: (ids: ReadonlySet<string>) => void;
  onGenerate: (scope: 'selected' | 'all') => void;
}

export function CardArea(p: Props) {
  const selectedCount = p.cards.filter((c) => p.selected.has(c.id)).length;
  return (
    <section className="marlix-work-preview marlix-video-cards">
      <div className="marlix-video-cards-head">
        <span className="marlix-dock-heading">视频任务卡片</span>
        <span className="marlix-dock-note">
          {`${p.cards.length} 张卡片 · 运行中 ${p.runningCount} · 已选 ${selectedCount}`}
        </span>
        <span className="marlix-video-spacer" />
        <button type="button" className="marlix-button" onClick={() => p.onSelect(new Set(p.cards.map((c) => c.id)))}>
          全选
        </button>
        <button type="button" className="marlix-button" onClick={() => p.onSelect(new Set())}>
          清空
        </button>
        <button
          type="button"
          className="marlix-button"
          disabled={!p.canGenerateSelected}
          onClick={() => p.onGenerate('selected')}
        >
          生成选中
        </button>
        <button
          type="button"
          className="marlix-button"
          disabled={!p.canGenerateAll}
          onClick={() => p.onGenerate('all')}
        >
          全部生成
        </button>
      </div>
      {p.cards.length === 0 ? (
        <div className="marlix-empty">
          <div className="marlix-empty-title">还没有视频卡片</div>
          <div className="marlix-empty-line">填写参数后点击“创建卡片”或“生成当前”。</div>
        </div>
      ) : (
        <div className="marlix-video-card-grid">
          {p.cards.map((card) => (
            <VideoCardView
              key={card.id}
              card={card}
              selected={p.selected.has(card.id)}
              busy={p.busy.has(card.id)}
              current={card.id === p.currentId}
              actions={p.actions}
            />
          ))}
        </div>
      )}
    </section>
  );
}
