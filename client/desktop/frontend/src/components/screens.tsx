// The loading, login and home screens, the top bar and the message bar.

import { useState, type FormEvent } from 'react';
import {
  ACTION_LABELS,
  EMAIL_LIMIT,
  EMAIL_MALFORMED,
  EMAIL_MISSING,
  PASSWORD_LIMIT,
  PASSWORD_MISSING,
  displayName,
  flag,
  latencyClass,
  latencyText,
  trafficFigure,
  type ProblemAction,
} from '../messages';
import type { PageStore } from '../store';
import type { AppView, CommandType } from '../types';
import { currentProblem, plan, power, powerHint, shownNode } from '../view_model';
import { Icon, Logo } from './icons';
import { useLimitedText } from './limited_text';

export interface ScreenProps {
  view: AppView;
  busy: CommandType | null;
  store: PageStore;
}

export function Loading({ toast }: { toast: string | null }) {
  return (
    <div className="loading">
      <Logo size={48} />
      <p>{toast ?? '正在打开…'}</p>
    </div>
  );
}

export function TopBar({ view, store }: Omit<ScreenProps, 'busy'>) {
  return (
    <header className="topbar">
      <Logo size={24} />
      <span className="brand">
        <span className="brand-name">{view.brand}</span>
        {view.demo && <span className="chip">预览</span>}
      </span>
      <button type="button" className="icon-button" aria-label="设置" title="设置" onClick={() => store.openSheet('settings')}>
        <Icon name="settings" />
      </button>
    </header>
  );
}

// The form keeps the fields' `required` and e-mail semantics but checks them itself, so that an
// empty or malformed field is explained by the page's own hint, not by the engine's bubble.
function fieldHint(email: HTMLInputElement | null, password: HTMLInputElement | null): [string, HTMLInputElement] | null {
  if (email !== null && email.validity.valueMissing) return [EMAIL_MISSING, email];
  if (email !== null && !email.validity.valid) return [EMAIL_MALFORMED, email];
  if (password !== null && password.validity.valueMissing) return [PASSWORD_MISSING, password];
  return null;
}

export function Login({ view, busy, store }: ScreenProps) {
  const [hint, setHint] = useState<string | null>(null);
  const clearHint = () => setHint(null);
  const [email, setEmail, emailBind, emailField] = useLimitedText<HTMLInputElement>(EMAIL_LIMIT, clearHint);
  const [password, setPassword, passwordBind, passwordField] = useLimitedText<HTMLInputElement>(PASSWORD_LIMIT, clearHint);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const invalid = fieldHint(emailField.current, passwordField.current);
    if (invalid !== null) {
      setHint(invalid[0]);
      invalid[1].focus();
      return;
    }
    setHint(null);
    const ok = await store.run({ type: 'login', email: email.trim(), password });
    if (ok) {
      setEmail('');
      setPassword('');
    }
  };
  const website = () => void store.run({ type: 'open-link', link: 'website' });
  return (
    <main className="login">
      <Logo size={56} />
      <h1>{view.brand}</h1>
      <form onSubmit={submit} noValidate>
        <input
          {...emailBind}
          type="email"
          name="email"
          aria-label="邮箱"
          placeholder="邮箱"
          autoComplete="username"
          required
          aria-invalid={hint === EMAIL_MISSING || hint === EMAIL_MALFORMED}
        />
        <input
          {...passwordBind}
          type="password"
          name="password"
          aria-label="密码"
          placeholder="密码"
          autoComplete="current-password"
          required
          aria-invalid={hint === PASSWORD_MISSING}
        />
        {hint !== null && (
          <p className="field-hint" role="alert">
            {hint}
          </p>
        )}
        <button type="submit" className="primary" disabled={busy !== null}>
          {busy === 'login' ? '正在登录…' : '登录'}
        </button>
      </form>
      {view.links.website && (
        <p className="login-links">
          <button type="button" className="link" onClick={website}>注册账号</button>
          <span aria-hidden="true">·</span>
          <button type="button" className="link" onClick={website}>忘记密码</button>
        </p>
      )}
      {view.demo && <p className="muted">预览模式不能登录真实账号</p>}
    </main>
  );
}

function runAction(action: ProblemAction, store: PageStore): void {
  switch (action) {
    case 'nodes':
      store.openSheet('nodes');
      break;
    case 'report':
      store.openSheet('settings', true);
      break;
    case 'renew':
      void store.run({ type: 'open-link', link: 'renew' });
      break;
    case 'repair':
      void store.run({ type: 'repair' });
      break;
    case 'connect':
      void store.run({ type: 'connect' });
      break;
  }
}

export function Home({ view, busy, store }: ScreenProps) {
  const p = power(view, busy);
  const problem = currentProblem(view);
  const node = shownNode(view);
  const account = plan(view);
  return (
    <main className="home">
      {view.announcement !== null && view.announcement !== '' && (
        <div className="announcement" role="note">
          {view.announcement}
        </div>
      )}
      <section className={p.className}>
        <button type="button" className="power-button" aria-label={p.label} onClick={() => void store.run(p.command)}>
          <Icon name="power" size={48} />
        </button>
        <h2 aria-live="polite">{p.heading}</h2>
        {problem !== null ? (
          <p className="problem" role="status">
            <span>{problem.text}</span>
            {problem.action !== null && (
              <button type="button" className="link" onClick={() => runAction(problem.action!, store)}>
                {ACTION_LABELS[problem.action]}
              </button>
            )}
          </p>
        ) : (
          <p className="muted">{powerHint(view, busy)}</p>
        )}
      </section>
      <button type="button" className="card node-card" onClick={() => store.openSheet('nodes')}>
        <span className="flag">{node !== null ? flag(node.region) : <Icon name="sparkle" />}</span>
        <span className="node-name">
          <small>线路</small>
          <strong>{node !== null ? displayName(node) : view.selectedNode !== null ? '原线路已下线，请重新选择' : '自动选择'}</strong>
        </span>
        {node !== null && node.latency !== null && (
          <span className={`latency ${latencyClass(node.latency)}`}>{latencyText(node.latency)}</span>
        )}
        <Icon name="chevron" size={18} />
      </button>
      {account !== null && view.account !== null && (
        <section className={account.warning ? 'card plan-card warn' : 'card plan-card'} aria-label="套餐">
          <div className="plan-line">
            <strong>{account.expiry.text}</strong>
            {account.showTraffic && (
              <span>
                已用 {trafficFigure(account.used)} / {trafficFigure(account.quota)}
              </span>
            )}
          </div>
          {account.showTraffic && (
            <div className="progress" role="progressbar" aria-label="流量用量" aria-valuemin={0} aria-valuemax={100} aria-valuenow={account.percent}>
              <div style={{ width: `${account.percent}%` }} />
            </div>
          )}
          <div className="plan-line">
            <small>{view.account.planName}</small>
            {view.links.renew && (
              <button
                type="button"
                className={account.warning ? 'primary small' : 'link'}
                onClick={() => void store.run({ type: 'open-link', link: 'renew' })}
              >
                续费
              </button>
            )}
          </div>
          {view.pendingRenewal && (
            <button type="button" className="link renewal-return" onClick={() => void store.run({ type: 'renewal-return' })}>
              已经续费？点这里刷新
            </button>
          )}
        </section>
      )}
      {view.download.status === 'ready' && (
        <button type="button" className="update-pill" onClick={() => void store.run({ type: 'install-update' })}>
          新版本已下载 · 点击重启更新
        </button>
      )}
    </main>
  );
}

export function Toast({ text, onClose }: { text: string; onClose: () => void }) {
  return (
    <div className="toast" role="alert">
      <span>{text}</span>
      <button type="button" className="icon-button" aria-label="关闭提示" title="关闭提示" onClick={onClose}>
        <Icon name="close" size={16} />
      </button>
    </div>
  );
}
