// The candidate area of the selected task: run cards and stored candidates in one measured virtual grid.
import { memo, useLayoutEffect, useRef, useState } from 'react';
import { useVirtualizer } from '@tanstack/react-virtual';
import { formatClock, formatCredits } from '../../helpers/format';
import { sendToCanvas } from '../../helpers/shell-requests';
import { SourcePreviewImage } from '../../previews/PreviewImages';
import { applyImageChange, confirmCandidate, discardCandidate, goBackToCandidate, goBackToCard, reveal } from './actions';
import { useSingleFrame } from './context';
import { canGoBack, cardAsCandidate, cardStatusLabel, displayState, elapsedText, gridEntries, type GridEntry } from './grid';
import { candidateAsImage } from './images';
import { isFromBatch, modelLabel, statusBadgeClass, statusLabel } from './labels';
import type { Task } from './model';

export const ROW_ESTIMATE = 390;
export const OVERSCAN = 4;

export function columnsFor(width: number): number {
  return width >= 1180 ? 4 : width >= 820 ? 3 : 2;
}

function candidateBadge(status: string): { text: string; className: string } {
  if (status === 'confirmed') return { text: '已确认', className: 'marlix-badge marlix-sf-badge-blue' };
  if (status === 'discarded') return { text: '已丢弃', className: 'marlix-badge marlix-sf-badge-dim' };
  return { text: '待确认', className: 'marlix-badge marlix-sf-badge-neutral' };
}

const CardEntry = memo(function CardEntry({
  entry,
  task,
  clock,
}: {
  entry: Extract<GridEntry, { kind: 'card' }>;
  task: Task;
  clock: number;
}) {
  const { actions } = useSingleFrame();
  const { card } = entry;
  const failed = card.status === 'failed';
  const asCandidate = cardAsCandidate(card, task);
  return (
    <div className="marlix-card marlix-sf-cand" data-testid="sf-run-card" data-status={card.status}>
      <button
        type="button"
        className="marlix-sf-cand-image"
        title="回到这张生成卡片的参数"
        onClick={() => goBackToCard(actions, task, asCandidate)}
      >
        {failed ? (
          <div className="marlix-sf-cand-error">{card.errorMessage || card.message || '生成失败'}</div>
        ) : (
          <>
            <div className="marlix-sf-sweep" />
            <div className="marlix-sf-pill">
              {card.message || cardStatusLabel(card.status)} · {elapsedText(card, clock)}
            </div>
          </>
        )}
      </button>
      <div className="marlix-sf-cand-line">
        <span>候选 {entry.number}</span>
        <span>{failed ? '未生成' : cardStatusLabel(card.status)}</span>
      </div>
      <div className="marlix-sf-cand-line">
        <span className="marlix-sf-ellipsis">{modelLabel(task, asCandidate)}</span>
        <span className={`marlix-badge ${failed ? 'marlix-sf-badge-red' : 'marlix-sf-badge-blue'}`}>
          {cardStatusLabel(card.status)}
        </span>
      </div>
      <div className="marlix-sf-cand-line marlix-dock-note">
        <span>{formatClock(card.createdAt)}</span>
        <span>{elapsedText(card, clock)}</span>
      </div>
    </div>
  );
});

const CandidateEntry = memo(function CandidateEntry({
  entry,
  task,
  active,
}: {
  entry: Extract<GridEntry, { kind: 'candidate' }>;
  task: Task;
  active: boolean;
}) {
  const { actions, store } = useSingleFrame();
  const { candidate } = entry;
  const shown = displayState(entry);
  const back = canGoBack(entry);
  const badge = shown === 'generated' ? candidateBadge(candidate.status) : { text: cardStatusLabel(shown), className: 'marlix-badge marlix-sf-badge-blue' };
  const decidable = candidate.status === 'generated' && shown === 'generated';
  const isMain = task.sourceImagePath === candidate.path;
  const isRef = task.references.includes(candidate.path);
  return (
    <div className="marlix-card marlix-sf-cand" data-testid="sf-candidate" data-candidate-id={candidate.id}>
      <button
        type="button"
        className="marlix-sf-cand-image"
        title={back ? '回到这张图的生成参数' : '候选图生成完成后才能回到参数'}
        onClick={() => goBackToCandidate(actions, task, candidate, back)}
      >
        <SourcePreviewImage
          request={{ role: 'candidate', path: candidate.path }}
          alt={`候选 ${entry.number}`}
          active={active}
          placeholder={<div className="marlix-preview-note">预览加载中</div>}
        />
      </button>
      <div className="marlix-sf-cand-line">
        <span>候选 {entry.number}</span>
        <span>
          {candidate.creditsCost != null ? `${formatCredits(candidate.creditsCost)} 积分` : shown === 'generated' ? '已生成' : '生成中'}
        </span>
      </div>
      <div className="marlix-sf-cand-line">
        <span className="marlix-sf-ellipsis">{modelLabel(task, candidate)}</span>
        <span className={badge.className}>{badge.text}</span>
      </div>
      <div className="marlix-sf-row marlix-sf-wrap">
        <button type="button" className="marlix-button" title="在文件夹中定位候选图" onClick={() => void reveal(actions, candidate.path)}>
          位置
        </button>
        <button
          type="button"
          className="marlix-button"
          title="在客户端中预览候选图"
          onClick={() => store.dispatch({ type: 'viewer', path: candidate.path })}
        >
          预览
        </button>
        <button type="button" className="marlix-button" onClick={() => sendToCanvas({ path: candidate.path, title: '单帧候选' })}>
          画布
        </button>
        {isMain ? (
          <button type="button" className="marlix-button" disabled title="这张候选图已是主编辑图">
            主图
          </button>
        ) : isRef ? (
          <button type="button" className="marlix-button" disabled title="这张候选图已添加为参考图">
            已加
          </button>
        ) : (
          <button
            type="button"
            className="marlix-button marlix-button-primary"
            title="添加为参考图"
            onClick={() => applyImageChange(actions, task, candidateAsImage(task, candidate.path))}
          >
            参考
          </button>
        )}
      </div>
      {isFromBatch(task) && (
        <div className="marlix-sf-row marlix-sf-wrap">
          <button
            type="button"
            className="marlix-button marlix-button-primary"
            disabled={!decidable}
            onClick={() => void confirmCandidate(actions, task, candidate)}
          >
            确认替换
          </button>
          <button
            type="button"
            className="marlix-button marlix-button-danger"
            disabled={!decidable}
            onClick={() => void discardCandidate(actions, task, candidate)}
          >
            丢弃
          </button>
        </div>
      )}
    </div>
  );
});

export function CandidateArea({ task }: { task: Task }) {
  const { state, active, clock } = useSingleFrame();
  const entries = gridEntries(task, state.cards[task.id]);
  const scroller = useRef<HTMLDivElement>(null);
  const [columns, setColumns] = useState(2);
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setColumns(columnsFor(el.clientWidth));
    measure();
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [task.id]);
  const rows = Math.ceil(entries.length / columns);
  // The virtualiser hands back fresh functions each render; nothing of it is memoised downstream.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count: rows,
    getScrollElement: () => scroller.current,
    estimateSize: () => ROW_ESTIMATE,
    overscan: OVERSCAN,
    gap: 16,
  });
  return (
    <div ref={scroller} className="marlix-sf-candidates" data-testid="sf-candidates">
      <div className="marlix-sf-section-head">
        <div>
          <div className="marlix-work-title">候选结果</div>
          <div className="marlix-work-subtitle">
            {isFromBatch(task)
              ? '生成结果会写入暂存目录，确认后备份并替换澜影输出。'
              : '生成结果会写入单帧暂存目录，可继续作为参考图迭代。'}
          </div>
        </div>
        <span className={statusBadgeClass(task.status)}>{statusLabel(task.status)}</span>
      </div>
      {!entries.length ? (
        <div className="marlix-sf-stage">
          <div className="marlix-empty-title">暂无候选图</div>
          <div className="marlix-empty-line">点击生成当前后，候选图会显示在这里。</div>
        </div>
      ) : (
        <div style={{ height: virtualizer.getTotalSize(), position: 'relative' }}>
          {virtualizer.getVirtualItems().map((row) => (
            <div
              key={row.key}
              data-index={row.index}
              ref={virtualizer.measureElement}
              className="marlix-sf-grid-row"
              style={{
                position: 'absolute',
                top: 0,
                left: 0,
                right: 0,
                transform: `translateY(${row.start}px)`,
                gridTemplateColumns: `repeat(${columns}, minmax(0, 1fr))`,
              }}
            >
              {entries.slice(row.index * columns, row.index * columns + columns).map((entry) =>
                entry.kind === 'card' ? (
                  <CardEntry key={entry.key} entry={entry} task={task} clock={clock} />
                ) : (
                  <CandidateEntry key={entry.key} entry={entry} task={task} active={active} />
                ),
              )}
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
