// One video card: its selection, title and settings, the player or what stands in for it, its materials, saved
// versions and buttons. Every text from the outside (prompt, names, server errors) is shown as plain text.
import { Loader2 } from 'lucide-react';
import { formatCredits, formatDateTime, baseName } from '../../helpers/format';
import { PathPreviewImage } from '../../previews/PreviewImages';
import { videoCardTitle, videoModeLabel, videoStatusLabel, type VideoCard } from './model';
import { VideoPlayer, useVideoSource } from './VideoPlayer';

export interface CardActions {
  toggleSelect(card: VideoCard): void;
  load(card: VideoCard): void;
  generate(card: VideoCard): void;
  open(card: VideoCard): void;
  download(card: VideoCard): void;
  remove(card: VideoCard): void;
  openVersion(path: string): void;
  revealVersion(path: string): void;
}

interface Props {
  card: VideoCard;
  selected: boolean;
  busy: boolean;
  current: boolean;
  actions: CardActions;
}

function Preview({ card, busy }: { card: VideoCard; busy: boolean }) {
  const newest = card.savedVersions.length ? card.savedVersions[card.savedVersions.length - 1] : undefined;
  const source = useVideoSource(card.resultUrl, newest);
  const firstImage = card.references.find((ref) => ref.kind !== 'audio');
  if (source.url) return <VideoPlayer url={source.url} local={source.local} />;
  if (busy)
    return (
      <div className="marlix-video-stand-in marlix-video-busy">
        <span className="marlix-video-busy-line">
          <Loader2 size={18} className="marlix-spin" />
          <span>{videoStatusLabel(card.status)}</span>
        </span>
        {/* A persistent retry waits with the last failure on the card; it is worth seeing while it waits. */}
        {card.errorMessage && <span className="marlix-video-warning">{card.errorMessage}</span>}
      </div>
    );
  if (card.status === 'failed')
    return <div className="marlix-video-stand-in marlix-video-error">{card.errorMessage || '视频生成失败'}</div>;
  if (card.status === 'blocked')
    return (
      <div className="marlix-video-stand-in marlix-video-warning">
        {card.errorMessage || '参考图缺失，请修正 inputs 路径后重新导入'}
      </div>
    );
  if (firstImage)
    return (
      <PathPreviewImage
        className="marlix-video-thumb"
        path={firstImage.localPath}
        fallbackUrl={firstImage.url}
        alt={firstImage.name}
        placeholder={<div className="marlix-video-stand-in">…</div>}
      />
    );
  return <div className="marlix-video-stand-in">{card.status === 'completed' ? '成片已存在' : '等待生成'}</div>;
}

export function VideoCardView({ card, selected, busy, current, actions }: Props) {
  const again = card.savedVersions.length > 0 || card.status === 'completed';
  return (
    <article
      className={`marlix-card marlix-video-card${current ? ' marlix-is-current' : ''}`}
      data-testid="video-card"
      data-card-id={card.id}
      data-status={card.status}
    >
      <div className="marlix-video-card-head">
        <input
          type="checkbox"
          aria-label="选择视频卡片"
          checked={selected}
          onChange={() => actions.toggleSelect(card)}
        />
        <div className="marlix-video-card-title">{videoCardTitle(card)}</div>
        <span className={`marlix-badge marlix-video-status marlix-video-status-${card.status}`}>
          {videoStatusLabel(card.status)}
        </span>
      </div>
      <button type="button" className="marlix-video-card-load" onClick={() => actions.load(card)}>
        <span className="marlix-video-card-prompt">{card.prompt}</span>
        <span className="marlix-video-card-meta">
          {`${card.model} · ${card.ratio} · ${card.duration}s · ${videoModeLabel(card)}`}
        </span>
      </button>
      <div className="marlix-video-card-preview">
        <Preview card={card} busy={busy} />
      </div>
      <div className="marlix-video-card-line">
        <span>{card.references.map((ref) => ref.alias).join(' ') || '无参考素材'}</span>
        <span>
          {card.creditsCost !== null ? `${formatCredits(card.creditsCost)} 积分` : formatDateTime(card.createdAt)}
        </span>
      </div>
      {card.saveError && <div className="marlix-video-error">{`保存失败：${card.saveError}`}</div>}
      {card.savedVersions.length > 0 && (
        <div className="marlix-video-versions">
          <div>{`已保存 ${card.savedVersions.length} 个版本`}</div>
          {card.savedVersions.map((path, index) => (
            <div key={path} className="marlix-video-version">
              <span className="marlix-video-version-no">{`v${String(index + 1).padStart(2, '0')}`}</span>
              <span className="marlix-video-version-name">{baseName(path, path)}</span>
              <button type="button" className="marlix-link-button" onClick={() => actions.openVersion(path)}>
                打开此版本
              </button>
              <button type="button" className="marlix-link-button" onClick={() => actions.revealVersion(path)}>
                在文件夹中定位
              </button>
            </div>
          ))}
        </div>
      )}
      <div className="marlix-video-card-buttons">
        <button
          type="button"
          className="marlix-button marlix-button-primary"
          disabled={busy || card.status === 'blocked' || !card.prompt.trim()}
          onClick={() => actions.generate(card)}
        >
          {again ? '再次生成' : '生成'}
        </button>
        <button type="button" className="marlix-button" onClick={() => actions.open(card)}>
          打开
        </button>
        <button
          type="button"
          className="marlix-button"
          disabled={!card.resultUrl}
          onClick={() => actions.download(card)}
        >
          下载
        </button>
        <button
          type="button"
          className="marlix-button marlix-button-danger"
          disabled={busy}
          onClick={() => actions.remove(card)}
        >
          删除
        </button>
      </div>
    </article>
  );
}
