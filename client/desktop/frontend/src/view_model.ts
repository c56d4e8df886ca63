// What the screens derive from the published view, as pure functions so that each rule can be
// checked on its own.

import { byteCount, expiry, problem, type Expiry, type Problem } from './messages';
import type { AppView, Command, CommandType, NodeView } from './types';

export const isConnected = (view: AppView): boolean => view.connection === 'Connected';

export const isWorking = (view: AppView, busy: CommandType | null): boolean =>
  view.connection === 'Preparing' ||
  view.connection === 'Connecting' ||
  view.connection === 'Disconnecting' ||
  busy === 'connect';

export const needsRepair = (view: AppView): boolean => view.connection === 'RecoveryRequired';

// The problem line: only while not connected, and only for a code with a text to show.
export function currentProblem(view: AppView): Problem | null {
  if (view.error === null || view.error === '' || isConnected(view)) return null;
  const p = problem(view.error);
  return p.text === '' ? null : p;
}

export function shownNode(view: AppView): NodeView | null {
  if (view.selectedNode !== null) {
    const selected = view.nodes.find((n) => n.id === view.selectedNode);
    if (selected) return selected;
  }
  if (isConnected(view) && view.actualNode !== null) {
    return view.nodes.find((n) => n.id === view.actualNode) ?? null;
  }
  return null;
}

export interface Power {
  label: string;
  heading: string;
  command: Command;
  className: string;
}

export function power(view: AppView, busy: CommandType | null): Power {
  const connected = isConnected(view);
  const working = isWorking(view, busy);
  const repair = needsRepair(view);
  const label = connected || working ? '断开连接' : repair ? '修复网络' : '连接';
  const command: Command = repair
    ? { type: 'repair' }
    : connected || working
      ? { type: 'disconnect' }
      : { type: 'connect' };
  let heading: string;
  if (connected) heading = '已连接';
  else if (working) heading = view.connection === 'Disconnecting' ? '正在断开…' : '正在连接…';
  else if (repair) heading = '网络需要修复';
  else heading = '未连接';
  const className = connected ? 'power on' : working ? 'power working' : 'power';
  return { label, heading, command, className };
}

// The muted line under the status heading when there is no problem.
export function powerHint(view: AppView, busy: CommandType | null): string {
  if (isConnected(view)) return view.preferences.mode === 'global' ? '全局代理' : '智能分流 · 国内网站不受影响';
  if (isWorking(view, busy)) return view.helperReady ? '请稍候' : '第一次连接需要输入电脑密码授权';
  return '点击按钮开始';
}

export interface Plan {
  expiry: Expiry;
  quota: bigint;
  used: bigint;
  percent: number;
  warning: boolean;
  showTraffic: boolean;
}

export function plan(view: AppView): Plan | null {
  const account = view.account;
  if (account === null) return null;
  const e = expiry(account.expiresAt, view.now, account.expiryKind);
  const quota = account.quotaKind === 'finite' && account.quotaBytes !== null ? byteCount(account.quotaBytes) : 0n;
  const used = byteCount(account.usedBytes);
  const percent = quota > 0n ? Math.min(100, Number((used * 1000n) / quota) / 10) : 0;
  const p = currentProblem(view);
  const warning = e.days <= 7 || percent >= 90 || p?.action === 'renew';
  return { expiry: e, quota, used, percent, warning, showTraffic: quota > 0n && view.showTrafficSummary };
}

export interface UpdateRow {
  hint: string;
  button: string;
  command: Command;
  // Whether the button waits while a command runs or a download is under way.
  guarded: boolean;
}

export function updateRow(view: AppView): UpdateRow {
  const d = view.download;
  let hint: string;
  if (d.status === 'downloading') hint = `正在下载 ${Math.round((d.received / Math.max(1, d.total)) * 100)}%`;
  else if (d.status === 'ready') hint = `新版本 ${d.version ?? ''} 已下载`;
  else hint = view.update;
  if (d.status === 'ready') return { hint, button: '重启更新', command: { type: 'install-update' }, guarded: false };
  if (d.status === 'available' || d.status === 'paused' || d.status === 'failed') {
    return { hint, button: view.manualUpdate ? '去下载' : '下载', command: { type: 'download-update' }, guarded: false };
  }
  return { hint, button: '检查', command: { type: 'check-update' }, guarded: true };
}

export const versionLine = (view: AppView): string =>
  `${view.brand} ${view.version}${view.environment === 'test' ? ' · 测试版' : ''}`;

// The first compatible nodes in list order, which the node sheet measures as it opens.
export const PROBE_BATCH = 64;
export function probeIds(nodes: readonly NodeView[]): string[] {
  const ids: string[] = [];
  for (const n of nodes) {
    if (ids.length === PROBE_BATCH) break;
    if (n.compatible) ids.push(n.id);
  }
  return ids;
}
