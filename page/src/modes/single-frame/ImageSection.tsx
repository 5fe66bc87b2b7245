// The image section of the settings column: the main image (主编辑图), the references (辅助参考图) and the mask.
import { X } from 'lucide-react';
import { SourcePreviewImage } from '../../previews/PreviewImages';
import {
  applyImageChange,
  patchTask,
  pickImage,
  pickImages,
  PICKER_MISSING,
  removeMask,
} from './actions';
import { useSingleFrame } from './context';
import { logEntry } from './state';
import { addReferences, mainImageOf, mainImagePatch, makeMainImage, removeMainImage, removeReference } from './images';
import { fileName, type Task } from './model';

function ReferenceTiles({ task }: { task: Task }) {
  const { actions, active } = useSingleFrame();
  return (
    <div className="marlix-sf-ref-grid">
      {task.references.map((path) => (
        <div key={path} className="marlix-sf-ref" data-testid="sf-reference" title={fileName(path)}>
          <SourcePreviewImage
            request={{ role: 'reference', path }}
            alt={fileName(path)}
            active={active}
            placeholder={<div className="marlix-preview-note">预览加载中</div>}
          />
          <button
            type="button"
            className="marlix-sf-ref-remove"
            title="移除参考图"
            onClick={() => applyImageChange(actions, task, removeReference(task, path))}
          >
            <X size={12} />
          </button>
          <button
            type="button"
            className="marlix-sf-ref-main"
            title="设为主编辑图"
            onClick={() => applyImageChange(actions, task, makeMainImage(task, path))}
          >
            设主图
          </button>
        </div>
      ))}
    </div>
  );
}

export function ImageSection({ task }: { task: Task }) {
  const { actions, active, store } = useSingleFrame();
  const hasMain = !!task.sourceImagePath;
  const masked = !!(task.maskPath || task.maskImageUrl);
  const refs = task.references.length;

  const chooseMain = async () => {
    const path = await pickImage();
    if (path === undefined) return store.dispatch({ type: 'status', text: PICKER_MISSING });
    if (!path) return;
    // References stay: only the main image and what belongs to it change.
    patchTask(actions, task.id, mainImagePatch(path));
    store.dispatch(logEntry(task.id, `选择主编辑图：${fileName(path)}`));
    store.dispatch({ type: 'status', text: '源图已选择，请保存或直接生成' });
  };
  const addRefs = async () => {
    const paths = await pickImages();
    if (paths === undefined) return store.dispatch({ type: 'status', text: PICKER_MISSING });
    // The task as it is now: the dialog may have stayed open while the task changed.
    const now = store.getState().tasks.find((t) => t.id === task.id);
    if (now) applyImageChange(actions, now, addReferences(now, paths));
  };

  return (
    <div className="marlix-card marlix-sf-section" data-testid="sf-images">
      <div className="marlix-sf-section-head">
        <span className="marlix-field-label">主编辑图 / 参考图</span>
        <span className="marlix-dock-note" data-testid="sf-image-count">
          {hasMain ? `辅助 ${refs}` : refs ? `待设主图 ${refs}` : '文生图'}
        </span>
      </div>
      {hasMain ? (
        <>
          <div className="marlix-sf-main">
            <div className="marlix-sf-main-thumb">
              <SourcePreviewImage
                request={{ role: 'reference', path: task.sourceImagePath ?? '' }}
                alt="参考图"
                active={active}
                placeholder={<div className="marlix-preview-note">加载中</div>}
              />
              <button
                type="button"
                className="marlix-sf-ref-remove"
                title="移除参考图"
                onClick={() => applyImageChange(actions, task, removeMainImage(task))}
              >
                <X size={12} />
              </button>
            </div>
            <div className="marlix-sf-main-info">
              <div className="marlix-sf-row">
                <span className="marlix-badge marlix-sf-badge-blue">主图</span>
                {task.inputImageUrl && <span className="marlix-badge marlix-sf-badge-light">已缓存</span>}
                {masked && <span className="marlix-badge marlix-sf-badge-light">已标记</span>}
              </div>
              <div className="marlix-sf-ellipsis" title={fileName(mainImageOf(task))}>
                {fileName(mainImageOf(task))}
              </div>
            </div>
          </div>
          <div className="marlix-sf-row marlix-sf-wrap">
            <button type="button" className="marlix-button" onClick={() => void chooseMain()}>
              浏览
            </button>
            <button type="button" className="marlix-button" onClick={() => void addRefs()}>
              加参考
            </button>
            <button type="button" className="marlix-button" onClick={() => store.dispatch({ type: 'painter', taskId: task.id })}>
              标记
            </button>
            {masked && (
              <button type="button" className="marlix-button" onClick={() => removeMask(actions, task)}>
                移除标记
              </button>
            )}
          </div>
          {refs > 0 && (
            <>
              <div className="marlix-sf-section-head">
                <span className="marlix-field-label">辅助参考图</span>
                <span className="marlix-dock-note">{refs} 张</span>
              </div>
              <ReferenceTiles task={task} />
            </>
          )}
        </>
      ) : (
        <>
          <div className="marlix-sf-row">
            <button type="button" className="marlix-button" onClick={() => void chooseMain()}>
              浏览图片
            </button>
            <button type="button" className="marlix-button" onClick={() => void addRefs()}>
              添加参考图
            </button>
          </div>
          {refs > 0 && (
            <>
              <div className="marlix-sf-section-head">
                <span className="marlix-field-label">待设为主图</span>
                <span className="marlix-dock-note">{refs} 张</span>
              </div>
              <ReferenceTiles task={task} />
            </>
          )}
        </>
      )}
    </div>
  );
}
