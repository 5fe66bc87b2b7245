// The batch's materials: reference images and audio clips, each with its alias (a click puts it in the prompt)
// and a remove button, and the choosers that upload new ones.
import type { ChangeEvent } from 'react';
import { FileButton, MaterialThumb } from './controls';
import type { VideoReference } from './model';

interface Props {
  shelf: readonly VideoReference[];
  uploading: 'image' | 'audio' | null;
  sound: boolean;
  model: string;
  onUpload: (kind: 'image' | 'audio', e: ChangeEvent<HTMLInputElement>) => void;
  onInsert: (alias: string) => void;
  onRemove: (ref: VideoReference) => void;
}

export function MaterialShelf({ shelf, uploading, sound, model, onUpload, onInsert, onRemove }: Props) {
  const images = shelf.filter((r) => r.kind !== 'audio');
  const audio = shelf.filter((r) => r.kind === 'audio');
  const alias = (ref: VideoReference) => (
    <button type="button" className="marlix-chip" onClick={() => onInsert(ref.alias)}>
      {ref.alias}
    </button>
  );
  return (
    <>
      <section className="marlix-card marlix-dock-section">
        <div className="marlix-dock-line">
          <span className="marlix-dock-heading">参考图（按上传顺序 @image1…）</span>
          <FileButton
            label={uploading === 'image' ? '上传中' : '添加'}
            accept="image/png,image/jpeg,image/webp"
            disabled={uploading !== null}
            testId="video-image-input"
            onFiles={(e) => onUpload('image', e)}
          />
        </div>
        {images.length === 0 ? (
          <div className="marlix-dock-note">
            暂无参考图（全部上传的图都会发送，@imageN 仅在提示词中指代第 N 张）
          </div>
        ) : (
          images.map((ref) => (
            <div key={ref.alias} className="marlix-video-material" data-testid="video-material">
              <MaterialThumb reference={ref} />
              {alias(ref)}
              <span className="marlix-video-material-name">{ref.name}</span>
              <span className="marlix-dock-note">
                {ref.assetId || (ref.localPath ? '本地图 · 生成时上传' : '未上传')}
              </span>
              <button type="button" className="marlix-link-button" onClick={() => onRemove(ref)}>
                移除参考图
              </button>
            </div>
          ))
        )}
      </section>
      <section className="marlix-card marlix-dock-section">
        <div className="marlix-dock-line">
          <span className="marlix-dock-heading">音频素材（@audio1…）</span>
          <FileButton
            label={!sound ? '不支持' : uploading === 'audio' ? '上传中' : '添加'}
            accept="audio/wav,audio/mpeg,audio/mp3,.wav,.mp3"
            disabled={!sound || uploading !== null}
            testId="video-audio-input"
            onFiles={(e) => onUpload('audio', e)}
          />
        </div>
        {!sound ? (
          <div className="marlix-dock-note">{`当前模型（${model}）不支持音频参考`}</div>
        ) : audio.length === 0 ? (
          <div className="marlix-dock-note">暂无音频（最多 3 个，单个 ≥2s）</div>
        ) : (
          audio.map((ref) => (
            <div key={ref.alias} className="marlix-video-material">
              {alias(ref)}
              <span className="marlix-video-material-name">{ref.name}</span>
              {ref.url && <audio src={ref.url} controls preload="none" />}
              <button type="button" className="marlix-link-button" onClick={() => onRemove(ref)}>
                移除音频
              </button>
            </div>
          ))
        )}
      </section>
    </>
  );
}
