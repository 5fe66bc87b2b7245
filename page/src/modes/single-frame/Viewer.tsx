// The compare viewer on a candidate (or the task's current image): beside its main image when that is the only
// other image of the task, else alone.
import { CompareViewer } from '../shared/CompareViewer';
import { confirmCandidate, discardCandidate, reveal } from './actions';
import { useSingleFrame } from './context';
import { fileName, type Candidate, type Task } from './model';
import { isFromBatch } from './labels';
import { mainImageOf } from './images';

export interface ViewerModel {
  owner: Task | null;
  candidate: Candidate | null;
  subtitle: string;
  base: string | null;
}

export function viewerModel(tasks: readonly Task[], path: string): ViewerModel {
  const owner = tasks.find((t) => t.currentImagePath === path || t.candidates.some((c) => c.path === path)) ?? null;
  const candidate = owner?.candidates.find((c) => c.path === path) ?? null;
  const main = owner ? mainImageOf(owner) : null;
  const others = owner ? owner.references.filter((r) => r !== path) : [];
  const compare = !!owner && !!main && main !== path && others.length === 0;
  return compare
    ? { owner, candidate, subtitle: '参考图 / 候选图', base: main }
    : { owner, candidate, subtitle: '候选图预览', base: null };
}

export function Viewer({ path }: { path: string }) {
  const { state, store, actions } = useSingleFrame();
  const model = viewerModel(state.tasks, path);
  const { owner, candidate } = model;
  const decidable = candidate?.status === 'generated';
  return (
    <CompareViewer
      title={fileName(path)}
      subtitle={model.subtitle}
      baseImage={model.base ? { path: model.base, label: '参考图', alt: '参考图', role: 'reference' } : null}
      resultImage={{ path, label: '候选图', alt: '候选图', role: 'candidate' }}
      onClose={() => store.dispatch({ type: 'viewer', path: null })}
      actions={
        <>
          <button type="button" className="marlix-button" onClick={() => void reveal(actions, path)}>
            位置
          </button>
          {owner && candidate && isFromBatch(owner) && (
            <>
              <button
                type="button"
                className="marlix-button marlix-button-primary"
                disabled={!decidable}
                onClick={() => void confirmCandidate(actions, owner, candidate)}
              >
                确认替换
              </button>
              <button
                type="button"
                className="marlix-button marlix-button-danger"
                disabled={!decidable}
                onClick={() => void discardCandidate(actions, owner, candidate)}
              >
                丢弃
              </button>
            </>
          )}
        </>
      }
    />
  );
}
