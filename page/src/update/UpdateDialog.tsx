// Asks the shell's updater once per page start whether a newer version is offered and, when one is, lets the
// user install it now or later. The updater itself (manifest, both signatures, the install) is the shell's.
import { useEffect, useRef, useState } from 'react';
import { errorText, updater, type DownloadEvent, type UpdateRecord } from '../ipc';

const CHECK_DELAY_MS = 1000;

export function UpdateDialog() {
  const [update, setUpdate] = useState<UpdateRecord | null>(null);
  const [downloading, setDownloading] = useState(false);
  const [percent, setPercent] = useState(0);
  const [error, setError] = useState('');
  const checked = useRef(false);

  useEffect(() => {
    if (checked.current) return;
    const timer = setTimeout(() => {
      checked.current = true;
      updater.check().then(
        (offer) => {
          if (offer && offer.available === true) setUpdate(offer);
        },
        (e) => console.error('Failed to check for updates', e),
      );
    }, CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, []);

  if (!update) return null;

  const install = async () => {
    setDownloading(true);
    setError('');
    let downloaded = 0;
    let total = 0;
    const onEvent = (e: DownloadEvent) => {
      if (e.event === 'Started') total = e.data?.contentLength ?? 0;
      else if (e.event === 'Progress') {
        downloaded += e.data?.chunkLength ?? 0;
        if (total > 0) setPercent(Math.round((downloaded / total) * 100));
      } else if (e.event === 'Finished') setPercent(100);
    };
    try {
      await updater.downloadAndInstall(update, onEvent);
      // The Linux install step restarts the program itself before it answers; where it answers, the restart has
      // to be asked for, and the permissions refuse it.
      await updater.restart();
    } catch (e) {
      console.error(e);
      setError(errorText(e));
      setDownloading(false);
    }
  };

  return (
    <div className="marlix-update-overlay" data-testid="update-dialog">
      <div className="marlix-update" role="dialog" aria-modal="true" aria-label="发现新版本">
        <h2 className="marlix-update-title">{`发现新版本 v${update.version}`}</h2>
        <div className="marlix-update-notes">{update.body ? update.body : '无详细更新说明。'}</div>
        {error && <div className="marlix-update-error">{`更新失败：${error}`}</div>}
        {downloading ? (
          <div className="marlix-update-progress" data-testid="update-progress">
            <div className="marlix-update-progress-line">
              <span>下载中...</span>
              <span className="marlix-update-percent">{`${percent}%`}</span>
            </div>
            <div className="marlix-update-bar">
              <div className="marlix-update-bar-fill" style={{ width: `${percent}%` }} />
            </div>
            <div className="marlix-update-note">下载完成后将自动重启应用</div>
          </div>
        ) : (
          <div className="marlix-update-actions">
            <button type="button" className="marlix-button" onClick={() => setUpdate(null)}>
              以后再说
            </button>
            <button type="button" className="marlix-button marlix-button-primary" onClick={install}>
              立即更新
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
