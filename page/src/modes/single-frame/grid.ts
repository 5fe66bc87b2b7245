// The candidate area's entries for one task: its run cards first (by slot, then by click), a card holding its
// candidate shown as that candidate, then the stored candidates no card holds, numbered from the total down.
import { visiblePrompt } from '../../tables/backends';
import type { Candidate, Task } from './model';
import type { RunCard } from './state';

export type GridEntry =
  | { kind: 'card'; key: string; number: number; card: RunCard }
  | { kind: 'candidate'; key: string; number: number; candidate: Candidate; card: RunCard | null };

export function gridEntries(task: Task, cards: readonly RunCard[] = []): GridEntry[] {
  const sorted = [...cards].sort((a, b) => a.slotIndex - b.slotIndex || a.createdAt - b.createdAt);
  const held = new Set<string>();
  const fromCards = sorted.map((card) => {
    const candidate = card.candidate && (task.candidates.find((c) => c.id === card.candidate?.id) ?? card.candidate);
    if (candidate) held.add(candidate.id);
    return candidate ? { card, candidate } : { card, candidate: null };
  });
  const rest = task.candidates.filter((c) => !held.has(c.id));
  const total = fromCards.length + rest.length;
  const entries: GridEntry[] = fromCards.map(({ card, candidate }, i) =>
    candidate
      ? { kind: 'candidate', key: `card-${card.id}`, number: total - i, candidate, card }
      : { kind: 'card', key: `card-${card.id}`, number: total - i, card },
  );
  rest.forEach((candidate, i) =>
    entries.push({ kind: 'candidate', key: candidate.id, number: total - fromCards.length - i, candidate, card: null }),
  );
  return entries;
}

/** "generated" unless the candidate's own card is still in progress or failed. */
export function displayState(entry: Extract<GridEntry, { kind: 'candidate' }>): string {
  const card = entry.card;
  if (card && card.candidate?.id === entry.candidate.id && card.status !== 'completed') return card.status;
  return 'generated';
}

export function canGoBack(entry: Extract<GridEntry, { kind: 'candidate' }>): boolean {
  return displayState(entry) === 'generated' && entry.candidate.status === 'generated';
}

/** A card still in progress, as a candidate record whose parameters can be brought back. */
export function cardAsCandidate(card: RunCard, task: Task): Candidate {
  const p = card.params;
  return {
    id: card.expectedCandidateId,
    taskId: task.id,
    path: '',
    prompt: visiblePrompt(p?.prompt || task.prompt),
    officialSpecialId: p?.officialSpecialId || task.officialSpecialId || null,
    backend: p?.backend || task.backend,
    model: p?.model || task.model,
    params: p ?? null,
    creditsCost: null,
    cloudTaskId: null,
    status: 'generated',
    createdAt: new Date(card.createdAt).toISOString(),
  };
}

/** Seconds a card has taken: "12秒", from a minute on "3分05秒". */
export function elapsedText(card: RunCard, clock: number): string {
  const endAt = card.status === 'completed' || card.status === 'failed' ? card.updatedAt : clock;
  const seconds = Math.max(0, Math.floor((endAt - card.createdAt) / 1000));
  if (seconds < 60) return `${seconds}秒`;
  return `${Math.floor(seconds / 60)}分${String(seconds % 60).padStart(2, '0')}秒`;
}

export function cardStatusLabel(status: string): string {
  return status === 'queued' ? '等待中' : status === 'generating' ? '生成中' : status === 'completed' ? '已完成' : '失败';
}
