// A made-up host for working on the page in an ordinary browser: a fixed sample account and
// four sample nodes. Only the development server and the unit tests can select it.

import type { AppView, Command, CommandResult, Host, NodeView, Preferences } from './types';

const DAY_MS = 86_400_000;

function sampleNodes(): NodeView[] {
  const cities: Array<[string, string, string]> = [
    ['JP', '🇯🇵', '东京'],
    ['SG', '🇸🇬', '新加坡'],
    ['HK', '🇭🇰', '香港'],
    ['US', '🇺🇸', '洛杉矶'],
  ];
  return cities.map(([region, flagText, city], index) => ({
    id: String(index).padStart(64, '0'),
    name: `${flagText} ${city} 01`,
    group: '示例节点',
    region,
    protocol: 'vless',
    compatible: true,
    reason: null,
    latency: null,
    probe: 'untested',
  }));
}

export function sampleView(loadedAt: number): AppView {
  return {
    brand: 'Kestrove Network',
    version: '0.1.0',
    environment: 'test',
    demo: true,
    loggedIn: true,
    account: {
      email: 'us***@example.com',
      planName: '标准套餐（示例）',
      expiryKind: 'finite',
      expiresAt: new Date(loadedAt + 19 * DAY_MS).toISOString(),
      quotaKind: 'finite',
      usedBytes: '31353261260',
      quotaBytes: '214748364800',
      observedAt: new Date(loadedAt).toISOString(),
      status: '套餐可用',
    },
    connection: 'Disconnected',
    selectedNode: null,
    actualNode: null,
    sync: 'Fresh',
    lastSync: loadedAt,
    usableUntil: null,
    error: null,
    nodes: sampleNodes(),
    preferences: {
      mode: 'rule',
      nodeId: null,
      autoConnect: false,
      launchAtLogin: false,
      closeBehavior: 'tray',
      theme: 'system',
    },
    storage: 'memory',
    helperReady: false,
    policy: '使用内置设置',
    announcement: null,
    update: '更新发布源尚未配置',
    manualUpdate: false,
    pendingRenewal: false,
    download: { status: 'idle', version: null, received: 0, total: 0, error: null },
    rules: '使用内置大陆分流规则',
    showTrafficSummary: true,
    links: { website: true, renew: true, help: true },
    report: { status: 'idle', code: null },
    reportAvailable: false,
    now: loadedAt,
  };
}

export function createPreviewHost(now: () => number = Date.now): Host {
  let view = sampleView(now());
  const listeners = new Set<(view: AppView) => void>();
  return {
    async command(command: Command): Promise<CommandResult> {
      let error: string | null = null;
      const next: AppView = { ...view };
      switch (command.type) {
        case 'preferences': {
          const preferences: Preferences = { ...command.preferences };
          next.preferences = preferences;
          next.selectedNode = preferences.nodeId;
          break;
        }
        case 'connect':
        case 'repair':
        case 'probe-nodes':
          error = 'COMPONENTS_UNAVAILABLE';
          break;
        case 'sync':
        case 'renewal-return':
          next.lastSync = now();
          next.sync = 'Fresh';
          break;
        case 'open-link':
        case 'diagnostics':
        case 'login':
        case 'download-update':
        case 'install-update':
          error = 'CONFIGURATION_REQUIRED';
          break;
        case 'logout':
          next.loggedIn = false;
          next.account = null;
          next.nodes = [];
          break;
        default:
          break;
      }
      next.now = now();
      next.error = error;
      view = next;
      for (const listener of [...listeners]) listener(view);
      return error === null ? { ok: true, state: view } : { ok: false, state: view, error };
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}
