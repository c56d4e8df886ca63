// Application views for the browser tests, shaped as the desktop program publishes them.

export const NOW = Date.UTC(2026, 5, 1, 8, 0, 0);
const DAY = 86_400_000;
const REGIONS = ['JP', 'SG', 'HK', 'US', 'TW', 'KR', 'DE', 'GB', null, 'XX'];
const CITIES = { JP: '东京', SG: '新加坡', HK: '香港', US: '洛杉矶', TW: '台北', KR: '首尔', DE: '法兰克福', GB: '伦敦', XX: 'Nowhere' };

export function flagOf(region) {
  if (!region || !/^[A-Z]{2}$/.test(region)) return '';
  return String.fromCodePoint(0x1f1e6 + region.charCodeAt(0) - 65, 0x1f1e6 + region.charCodeAt(1) - 65) + ' ';
}

export function nodeAt(i, change = {}) {
  const region = REGIONS[i % REGIONS.length];
  const n = {
    id: i.toString(16).padStart(64, '0'),
    name: `${flagOf(region)}${CITIES[region] ?? '其他线路'} ${String(i + 1).padStart(2, '0')}`,
    group: '默认',
    region,
    protocol: 'vless',
    compatible: i % 17 !== 5,
    reason: null,
    latency: i % 3 === 0 ? 80 + (i % 700) : null,
    probe: i % 3 === 0 ? 'healthy' : i % 3 === 1 ? 'untested' : 'timeout',
  };
  return { ...n, ...change };
}

export function nodes(count) {
  return Array.from({ length: count }, (_, i) => nodeAt(i));
}

export function loggedOut(change = {}) {
  return { ...home(), loggedIn: false, account: null, nodes: [], ...change };
}

export function home(change = {}) {
  return {
    brand: 'Kestrove Network',
    version: '0.2.1',
    environment: 'production',
    demo: false,
    loggedIn: true,
    account: {
      email: 'us***@example.com',
      planName: '标准套餐',
      expiryKind: 'finite',
      expiresAt: new Date(NOW + 19 * DAY).toISOString(),
      quotaKind: 'finite',
      usedBytes: '31353261260',
      quotaBytes: '214748364800',
      observedAt: new Date(NOW).toISOString(),
      status: '套餐可用',
    },
    connection: 'Disconnected',
    selectedNode: null,
    actualNode: null,
    sync: 'Fresh',
    lastSync: NOW,
    usableUntil: NOW + DAY,
    error: null,
    nodes: nodes(8),
    preferences: { mode: 'rule', nodeId: null, autoConnect: false, launchAtLogin: false, closeBehavior: 'tray', theme: 'light' },
    storage: 'encrypted',
    helperReady: true,
    policy: '已验证策略 v3',
    announcement: null,
    update: '已是最新版本',
    manualUpdate: false,
    pendingRenewal: false,
    download: { status: 'idle', version: null, received: 0, total: 0, error: null },
    rules: '使用内置大陆分流规则',
    showTrafficSummary: true,
    links: { website: true, renew: true, help: true },
    report: { status: 'idle', code: null },
    reportAvailable: true,
    now: NOW,
    ...change,
  };
}
