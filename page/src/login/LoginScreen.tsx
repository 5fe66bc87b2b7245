// The log-in screen, shown in place of the workspace while the shell is logged out. Every explicit log-in goes to
// the default server address; a kept token is let through without asking anything.
import { useEffect, useState, type FormEvent } from 'react';
import { CircleAlert, Eye, EyeOff, LoaderCircle } from 'lucide-react';
import { serverClient } from '../server/server-client';

export const CONNECTION_FAILED_TEXT = '无法连接服务器，请检查地址是否正确。';

// How the web engines word a request that never reached the server: Chromium "Failed to fetch", Firefox
// "NetworkError when attempting to fetch resource.", WebKit (the window on Linux) "Load failed".
const UNREACHABLE_WORDS = ['fetch', 'Failed', 'Load failed'];

/** What the screen shows for a failed log-in. */
export function loginFailureText(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  if (!message) return '登录失败';
  if (UNREACHABLE_WORDS.some((w) => message.includes(w))) return CONNECTION_FAILED_TEXT;
  return message;
}

function Decoration() {
  return (
    <div className="marlix-login-art" aria-hidden>
      <div className="marlix-login-grid" />
      <div className="marlix-login-art-top">
        <div className="marlix-login-mark">
          <span className="marlix-login-badge">M</span>
          <span className="marlix-login-wordmark">
            <span className="marlix-login-word">MARLIX</span>
            <span className="marlix-login-sub">DESKTOP</span>
          </span>
        </div>
        <span className="marlix-login-dot" />
      </div>
      <div className="marlix-login-scheme">
        <div className="marlix-login-rows">
          <span />
          <span />
          <span />
        </div>
        <div className="marlix-login-tiles">
          <span />
          <span className="marlix-is-lit" />
          <span />
          <span />
        </div>
        <div className="marlix-login-progress">
          <span className="marlix-is-filled" />
          <span className="marlix-is-filled" />
          <span className="marlix-is-filled" />
          <span />
          <span />
        </div>
      </div>
    </div>
  );
}

export function LoginScreen({ onLogin }: { onLogin: () => void }) {
  const [username, setUsername] = useState('');
  const [password, setPassword] = useState('');
  const [remember, setRemember] = useState(true);
  const [error, setError] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [shown, setShown] = useState(false);

  // A kept token is checked once per callback: accepted, the workspace opens; refused or unreachable, it is
  // forgotten and the form stays.
  useEffect(() => {
    let gone = false;
    void serverClient.ready.then(() => {
      if (gone || !serverClient.isLoggedIn()) return;
      serverClient.getBalance().then(
        () => !gone && onLogin(),
        () => !gone && serverClient.logout(),
      );
    });
    return () => {
      gone = true;
    };
  }, [onLogin]);

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (submitting || !username || !password) return;
    setError('');
    setSubmitting(true);
    serverClient.setServer(serverClient.getDefaultServer());
    try {
      await serverClient.login(username, password, remember);
      setSubmitting(false);
      onLogin();
    } catch (err) {
      setError(loginFailureText(err));
      setSubmitting(false);
    }
  };

  return (
    <div className="marlix-login" data-testid="login-screen">
      <div className="marlix-login-card">
        <Decoration />
        <form className="marlix-login-form" onSubmit={submit} noValidate>
          <h1 className="marlix-login-title">登录澜影</h1>
          <p className="marlix-login-lead">使用你的 Marlix 账号继续。</p>

          <label className="marlix-field-label" htmlFor="marlix-login-username">
            用户名
          </label>
          <input
            id="marlix-login-username"
            className="marlix-input marlix-login-input"
            placeholder="请输入用户名"
            autoComplete="username"
            autoFocus
            value={username}
            onChange={(e) => setUsername(e.target.value)}
          />

          <label className="marlix-field-label" htmlFor="marlix-login-password">
            密码
          </label>
          <div className="marlix-password">
            <input
              id="marlix-login-password"
              className="marlix-input marlix-login-input"
              type={shown ? 'text' : 'password'}
              placeholder="请输入密码"
              autoComplete="current-password"
              value={password}
              onChange={(e) => setPassword(e.target.value)}
            />
            <button
              type="button"
              className="marlix-password-eye"
              title={shown ? '隐藏密码' : '显示密码'}
              aria-label={shown ? '隐藏密码' : '显示密码'}
              onClick={() => setShown((s) => !s)}
            >
              {shown ? <EyeOff size={16} aria-hidden /> : <Eye size={16} aria-hidden />}
            </button>
          </div>

          <label className="marlix-check-row">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            <span>记住登录状态</span>
          </label>

          <button
            type="submit"
            className="marlix-button marlix-button-primary marlix-login-submit"
            disabled={submitting || !username || !password}
          >
            {submitting ? (
              <>
                <LoaderCircle size={15} className="marlix-spin" aria-hidden />
                正在登录
              </>
            ) : (
              '登录'
            )}
          </button>

          <div className="marlix-login-error-area" aria-live="polite">
            {error && (
              <div className="marlix-login-error" role="alert">
                <CircleAlert size={15} aria-hidden />
                <span>{error}</span>
              </div>
            )}
          </div>
        </form>
      </div>
    </div>
  );
}
