import { describe, expect, it } from 'vitest';
import { NOW, node, view } from './testing/sample';
import type { AppView, CommandType } from './types';
import { currentProblem, plan, power, powerHint, probeIds, shownNode, updateRow, versionLine } from './view_model';

describe('power section', () => {
  it.each([
    // connection, busy, label, heading, command, class
    ['Disconnected', null, '连接', '未连接', 'connect', 'power'],
    ['Connected', null, '断开连接', '已连接', 'disconnect', 'power on'],
    ['Preparing', null, '断开连接', '正在连接…', 'disconnect', 'power working'],
    ['Connecting', null, '断开连接', '正在连接…', 'disconnect', 'power working'],
    ['Disconnecting', null, '断开连接', '正在断开…', 'disconnect', 'power working'],
    ['Disconnected', 'connect', '断开连接', '正在连接…', 'disconnect', 'power working'],
    ['RecoveryRequired', null, '修复网络', '网络需要修复', 'repair', 'power'],
    // Repair still wins the button while a connect is under way.
    ['RecoveryRequired', 'connect', '断开连接', '正在连接…', 'repair', 'power working'],
  ] as const)('%s with busy %s', (connection, busy, label, heading, command, className) => {
    const p = power(view({ connection }), busy as CommandType | null);
    expect(p).toEqual({ label, heading, command: { type: command }, className });
  });

  it.each([
    ['Connected', 'global', true, '全局代理'],
    ['Connected', 'rule', true, '智能分流 · 国内网站不受影响'],
    ['Connecting', 'rule', true, '请稍候'],
    ['Connecting', 'rule', false, '第一次连接需要输入电脑密码授权'],
    ['Disconnected', 'global', true, '点击按钮开始'],
  ] as const)('hint while %s in mode %s (helper ready %s)', (connection, mode, helperReady, hint) => {
    const v = view({ connection, helperReady });
    v.preferences = { ...v.preferences, mode };
    expect(powerHint(v, null)).toBe(hint);
  });
});

describe('problem line', () => {
  it.each([
    ['Disconnected', 'CONNECT_TIMEOUT', { text: '这条线路暂时连不上', action: 'nodes' }],
    ['Disconnected', 'NETWORK_CONFLICT', { text: '其他加速软件正在占用网络，请先关闭它', action: null }],
    ['Connected', 'CONNECT_TIMEOUT', null],
    ['Disconnected', null, null],
    ['Disconnected', 'NOT_A_CODE', null],
  ] as const)('%s with error %s', (connection, error, expected) => {
    expect(currentProblem(view({ connection, error }))).toEqual(expected);
  });
});

describe('shown node', () => {
  const nodes = [node(1), node(2)];
  it.each([
    ['selected present', { selectedNode: nodes[1]!.id }, nodes[1]!.id],
    ['selected gone', { selectedNode: 'gone' }, null],
    ['automatic, connected', { selectedNode: null, actualNode: nodes[0]!.id, connection: 'Connected' }, nodes[0]!.id],
    ['automatic, not connected', { selectedNode: null, actualNode: nodes[0]!.id }, null],
    ['selected gone, connected', { selectedNode: 'gone', actualNode: nodes[0]!.id, connection: 'Connected' }, nodes[0]!.id],
  ] as const)('%s', (_, change, id) => {
    expect(shownNode(view({ nodes, ...(change as Partial<AppView>) }))?.id ?? null).toBe(id);
  });
});

describe('plan card', () => {
  const day = 86_400_000;
  const account = (change: object) => ({ ...view().account!, ...change });
  it('shows the sample account: 29.1 of 200 GB at 14.5 per cent', () => {
    const p = plan(view())!;
    expect(p.percent).toBe(14.5);
    expect(p.used).toBe(31353261260n);
    expect(p.quota).toBe(214748364800n);
    expect(p.showTraffic).toBe(true);
  });

  it.each([
    ['7 days and 1 hour left', { expiresAt: new Date(NOW + 7 * day + 3_600_000).toISOString() }, null, 8, false],
    ['7 days left', { expiresAt: new Date(NOW + 7 * day).toISOString() }, null, 7, true],
    ['90 per cent used', { expiresAt: null, usedBytes: '90', quotaBytes: '100' }, null, Infinity, true],
    ['89.9 per cent used', { expiresAt: null, usedBytes: '899', quotaBytes: '1000' }, null, Infinity, false],
    ['renew problem', { expiresAt: null }, 'ACCOUNT_EXPIRED', Infinity, true],
    ['unlimited', { expiryKind: 'unlimited', quotaKind: 'unlimited' }, null, Infinity, false],
  ] as const)('%s', (_, change, error, days, warning) => {
    const p = plan(view({ account: account(change), error }))!;
    expect(p.expiry.days).toBe(days);
    expect(p.warning).toBe(warning);
  });

  it.each([
    ['finite quota', { quotaKind: 'finite', quotaBytes: '100', usedBytes: '250' }, true, 100, true],
    ['no quota bytes', { quotaKind: 'finite', quotaBytes: null }, true, 0, false],
    ['unlimited quota', { quotaKind: 'unlimited', quotaBytes: '100' }, true, 0, false],
    ['summary off', { quotaKind: 'finite', quotaBytes: '100', usedBytes: '1' }, false, 1, false],
    ['zero quota', { quotaKind: 'finite', quotaBytes: '0', usedBytes: '1' }, true, 0, false],
  ] as const)('traffic with %s', (_, change, summary, percent, shown) => {
    const p = plan(view({ account: account(change), showTrafficSummary: summary }))!;
    expect(p.percent).toBe(percent);
    expect(p.showTraffic).toBe(shown);
  });

  it('is absent without an account', () => {
    expect(plan(view({ account: null }))).toBeNull();
  });
});

describe('update row', () => {
  const download = (status: string, received = 0, total = 0, version: string | null = null) => ({ status, received, total, version, error: null });
  it.each([
    ['idle', download('idle'), false, '更新发布源尚未配置', '检查', 'check-update', true],
    ['downloading 0 of 0', download('downloading'), false, '正在下载 0%', '检查', 'check-update', true],
    ['downloading', download('downloading', 50, 200), false, '正在下载 25%', '检查', 'check-update', true],
    ['ready', download('ready', 1, 1, '0.3.0'), false, '新版本 0.3.0 已下载', '重启更新', 'install-update', false],
    ['available', download('available'), false, '更新发布源尚未配置', '下载', 'download-update', false],
    ['paused, manual', download('paused'), true, '更新发布源尚未配置', '去下载', 'download-update', false],
    ['failed', download('failed'), false, '更新发布源尚未配置', '下载', 'download-update', false],
  ] as const)('%s', (_, d, manualUpdate, hint, button, command, guarded) => {
    expect(updateRow(view({ download: d, manualUpdate }))).toEqual({ hint, button, command: { type: command }, guarded });
  });
});

describe('version line and probes', () => {
  it.each([
    ['test', 'Kestrove Network 0.1.0 · 测试版'],
    ['production', 'Kestrove Network 0.1.0'],
  ])('environment %s', (environment, line) => {
    expect(versionLine(view({ environment }))).toBe(line);
  });

  it('probes the first 64 compatible nodes in list order', () => {
    const nodes = Array.from({ length: 80 }, (_, i) => node(i, { compatible: i !== 3 }));
    const ids = probeIds(nodes);
    expect(ids).toHaveLength(64);
    expect(ids[3]).toBe(node(4).id);
    expect(ids.at(-1)).toBe(node(64).id);
    expect(probeIds([node(1, { compatible: false })])).toEqual([]);
  });
});
