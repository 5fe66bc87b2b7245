// A second page document beside the product's, for the bridge's own journeys: proof that every path of the bridge
// works (commands, errors, events, window actions, dialogs, the asset scheme, the opener, the credential store,
// the updater, web storage). Nothing in the product links to it.
import { useEffect, useRef, useState } from 'react';
import { markPageReady, markPageStarting } from '../page-ready';
import {
  appWindow,
  assetUrl,
  credentials,
  errorText,
  invoke,
  opener,
  transportKind,
  unchecked,
  updater,
  type PageEvent,
  type Unlisten,
} from '../ipc';

type Outcome = { ok: boolean; text: string };

const VISITS_KEY = 'marlix.bridgeCheck.visits';
const WATCHED_EVENTS = ['bridge-check', 'window-resized', 'sidecar-log', 'batch-item-event', 'single-frame-event'];

function show(value: unknown): Outcome {
  return { ok: true, text: JSON.stringify(value) };
}

async function attempt(run: () => Promise<unknown>, set: (o: Outcome) => void) {
  try {
    set(show(await run()));
  } catch (e) {
    set({ ok: false, text: errorText(e) });
  }
}

function Out({ id, outcome }: { id: string; outcome: Outcome | null }) {
  return (
    <div data-testid={id} className={`marlix-out${outcome && !outcome.ok ? ' error' : ''}`}>
      {outcome?.text ?? ''}
    </div>
  );
}

function TitleBar() {
  const [maximized, setMaximized] = useState(false);
  const inWindow = transportKind() === 'window';
  useEffect(() => {
    let unlisten: Unlisten | undefined;
    let gone = false;
    const refresh = () => appWindow.isMaximized().then(setMaximized, () => setMaximized(false));
    refresh();
    appWindow.onResized(refresh).then((u) => {
      if (gone) void u();
      else unlisten = u;
    });
    return () => {
      gone = true;
      void unlisten?.();
    };
  }, []);
  const act = (fn: () => Promise<unknown>) => () => {
    if (inWindow) fn().catch((e) => console.warn('Window action failed', e));
  };
  return (
    <div className="marlix-titlebar">
      <div
        className="marlix-titlebar-drag"
        data-testid="titlebar"
        onMouseDown={(e) => e.button === 0 && e.detail === 1 && act(appWindow.startDragging)()}
        onDoubleClick={act(() => appWindow.toggleMaximize())}
      >
        澜影
      </div>
      <button title="最小化" onClick={act(appWindow.minimize)}>—</button>
      <button title={maximized ? '还原' : '最大化'} data-testid="maximize" onClick={act(appWindow.toggleMaximize)}>
        {maximized ? '❐' : '☐'}
      </button>
      <button title="关闭" className="marlix-close" onClick={act(appWindow.close)}>✕</button>
    </div>
  );
}

export function BridgeCheck() {
  const [first, setFirst] = useState<Outcome | null>(null);
  const [events, setEvents] = useState<string[]>([]);
  const [cmdName, setCmdName] = useState('count_images');
  const [cmdArgs, setCmdArgs] = useState('{"dir":"/tmp"}');
  const [cmd, setCmd] = useState<Outcome | null>(null);
  const [dialog, setDialog] = useState<Outcome | null>(null);
  const [assetPath, setAssetPath] = useState('');
  const [assetStatus, setAssetStatus] = useState<Outcome | null>(null);
  const [credName, setCredName] = useState('nb_token');
  const [credValue, setCredValue] = useState('');
  const [cred, setCred] = useState<Outcome | null>(null);
  const [url, setUrl] = useState('https://example.com/');
  const [open, setOpen] = useState<Outcome | null>(null);
  const [update, setUpdate] = useState<Outcome | null>(null);
  const [visits] = useState(() => {
    const n = Number(window.localStorage.getItem(VISITS_KEY) ?? '0') + 1;
    window.localStorage.setItem(VISITS_KEY, String(n));
    return n;
  });
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    markPageStarting();
    invoke('get_in_flight_cost').then(
      (v) => {
        markPageReady();
        setFirst(show(v));
      },
      (e) => setFirst({ ok: false, text: errorText(e) }),
    );
  }, []);

  useEffect(() => {
    const stops: Unlisten[] = [];
    let gone = false;
    for (const name of WATCHED_EVENTS) {
      const seen = (e: PageEvent) => setEvents((list) => [...list.slice(-49), `${e.event}:${JSON.stringify(e.payload)}`]);
      unchecked.listen(name, seen).then((u) => {
        if (gone) void u();
        else stops.push(u);
      });
    }
    return () => {
      gone = true;
      for (const u of stops) void u();
    };
  }, []);

  const runCommand = () =>
    attempt(async () => {
      let args: Record<string, unknown> = {};
      if (cmdArgs.trim()) args = JSON.parse(cmdArgs) as Record<string, unknown>;
      return unchecked.invoke(cmdName, args);
    }, setCmd);

  return (
    <>
      <TitleBar />
      <main className="marlix-check" data-testid="bridge-check">
        <section className="marlix-card">
          <h2>桥接</h2>
          <div>
            transport: <span data-testid="transport">{transportKind()}</span> · visits:{' '}
            <span data-testid="visits">{visits}</span>
          </div>
          <div>
            first reply: <Out id="first-reply" outcome={first} />
          </div>
        </section>

        <section className="marlix-card">
          <h2>命令</h2>
          <input data-testid="cmd-name" value={cmdName} onChange={(e) => setCmdName(e.target.value)} />
          <textarea data-testid="cmd-args" rows={2} value={cmdArgs} onChange={(e) => setCmdArgs(e.target.value)} />
          <div className="marlix-row">
            <button data-testid="cmd-run" onClick={runCommand}>
              运行
            </button>
          </div>
          <Out id="cmd-result" outcome={cmd} />
        </section>

        <section className="marlix-card">
          <h2>事件</h2>
          <ul className="marlix-events" data-testid="events">
            {events.map((e, i) => (
              <li key={i}>{e}</li>
            ))}
          </ul>
        </section>

        <section className="marlix-card">
          <h2>对话框</h2>
          <div className="marlix-row">
            <button data-testid="pick-folder" onClick={() => attempt(() => invoke('select_directory'), setDialog)}>
              选择文件夹
            </button>
            <button data-testid="pick-image" onClick={() => attempt(() => invoke('select_image_file'), setDialog)}>
              选择图片
            </button>
            <button data-testid="pick-images" onClick={() => attempt(() => invoke('select_image_files'), setDialog)}>
              选择多张图片
            </button>
          </div>
          <Out id="dialog-result" outcome={dialog} />
        </section>

        <section className="marlix-card">
          <h2>本地文件</h2>
          <input data-testid="asset-path" value={assetPath} onChange={(e) => setAssetPath(e.target.value)} />
          {assetPath && (
            <img
              key={assetPath}
              className="marlix-asset"
              data-testid="asset-image"
              alt=""
              src={assetUrl(assetPath)}
              onLoad={(e) =>
                setAssetStatus({
                  ok: true,
                  text: `loaded ${e.currentTarget.naturalWidth}x${e.currentTarget.naturalHeight}`,
                })
              }
              onError={() => setAssetStatus({ ok: false, text: 'failed' })}
            />
          )}
          <Out id="asset-status" outcome={assetStatus} />
        </section>

        <section className="marlix-card">
          <h2>凭据</h2>
          <div className="marlix-row">
            <input data-testid="cred-name" value={credName} onChange={(e) => setCredName(e.target.value)} />
            <input data-testid="cred-value" value={credValue} onChange={(e) => setCredValue(e.target.value)} />
          </div>
          <div className="marlix-row">
            <button data-testid="cred-set" onClick={() => attempt(() => credentials.set(credName, credValue), setCred)}>
              保存
            </button>
            <button data-testid="cred-get" onClick={() => attempt(() => credentials.get(credName), setCred)}>
              读取
            </button>
            <button data-testid="cred-delete" onClick={() => attempt(() => credentials.delete(credName), setCred)}>
              删除
            </button>
          </div>
          <Out id="cred-result" outcome={cred} />
        </section>

        <section className="marlix-card">
          <h2>打开</h2>
          <input data-testid="open-url" value={url} onChange={(e) => setUrl(e.target.value)} />
          <div className="marlix-row">
            <button data-testid="open-url-run" onClick={() => attempt(() => opener.openUrl(url), setOpen)}>
              打开链接
            </button>
            <button data-testid="open-path-run" onClick={() => attempt(() => opener.openPath(url), setOpen)}>
              打开路径
            </button>
            <button data-testid="reveal-run" onClick={() => attempt(() => opener.revealItemInDir(url), setOpen)}>
              在文件夹中显示
            </button>
          </div>
          <Out id="open-result" outcome={open} />
        </section>

        <section className="marlix-card">
          <h2>更新</h2>
          <div className="marlix-row">
            <button data-testid="update-check" onClick={() => attempt(() => updater.check(), setUpdate)}>
              检查更新
            </button>
          </div>
          <Out id="update-result" outcome={update} />
        </section>
      </main>
    </>
  );
}
