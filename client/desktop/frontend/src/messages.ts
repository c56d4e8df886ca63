// Short Chinese texts for the codes, regions, node names, times and byte counts of the published
// state. Everything here is a pure function of its arguments.

import type { NodeView } from './types';

// The user message of every error code, the same texts as the core's table.
export const ERROR_TEXTS: Readonly<Record<string, string>> = Object.freeze({
  AUTH_INVALID: '登录已失效，请重新登录',
  LOGIN_FAILED: '登录未成功，请检查账号、密码及面板验证要求',
  ACCOUNT_EXPIRED: '套餐已到期',
  ACCOUNT_BANNED: '账号暂不可使用',
  NO_SERVICE: '当前账号没有可用套餐',
  QUOTA_EXHAUSTED: '套餐流量已用完',
  CONTROL_UNAVAILABLE: '暂时无法同步，请稍后重试',
  RATE_LIMITED: '请求过于频繁，请稍后重试',
  SNAPSHOT_EXPIRED: '上次数据已超过可用时间，请在线刷新',
  SUBSCRIPTION_INVALID: '订阅数据异常，请重试或导出诊断',
  SUBSCRIPTION_CREDENTIAL_INVALID: '订阅凭据暂不可用，请重新同步',
  NO_AUTHORIZED_NODES: '当前没有可用节点',
  NO_COMPATIBLE_NODES: '当前节点暂不兼容',
  PERMISSION_REQUIRED: '需要系统网络权限',
  NETWORK_CONFLICT: '另一会话正在接管网络',
  COMPONENTS_UNAVAILABLE: '网络组件不可用，请安装完整客户端或修复组件',
  CONNECT_TIMEOUT: '连接未成功',
  NETWORK_RECOVERY_REQUIRED: '网络恢复未完成，请修复',
  CLOCK_UNTRUSTED: '时间状态异常，请校正系统时间后在线刷新',
  CONFIGURATION_REQUIRED: '尚未配置并确认真实面板合同',
  POLICY_INVALID: '运营策略未通过验证，保留此前有效设置',
  UPDATE_VERIFY_FAILED: '更新未通过验证，未安装',
  UPDATE_DOWNLOAD_FAILED: '更新下载未完成，当前安装未改动',
  STORAGE_LOCKED: '安全存储暂时无法解锁，请解锁系统钥匙串后重试',
  STORAGE_FAILED: '无法安全保存数据，本次变更未提交',
  CANCELLED: '操作已取消',
  INVALID_INPUT: '输入不符合要求',
});

export type ProblemAction = 'nodes' | 'renew' | 'repair' | 'report' | 'connect';

export interface Problem {
  text: string;
  action: ProblemAction | null;
}

// The home screen's problem line; toasts prefer these texts too.
const PROBLEMS: Readonly<Record<string, Problem>> = Object.freeze({
  CONNECT_TIMEOUT: { text: '这条线路暂时连不上', action: 'nodes' },
  NO_COMPATIBLE_NODES: { text: '这条线路暂时用不了', action: 'nodes' },
  NO_AUTHORIZED_NODES: { text: '暂时没有可用线路', action: 'report' },
  ACCOUNT_EXPIRED: { text: '套餐已到期', action: 'renew' },
  QUOTA_EXHAUSTED: { text: '本期流量已用完', action: 'renew' },
  NO_SERVICE: { text: '账号还没有可用套餐', action: 'renew' },
  ACCOUNT_BANNED: { text: '账号暂不可用，请联系客服', action: 'report' },
  PERMISSION_REQUIRED: { text: '需要允许系统授权才能连接', action: 'connect' },
  COMPONENTS_UNAVAILABLE: { text: '网络组件需要修复', action: 'repair' },
  NETWORK_RECOVERY_REQUIRED: { text: '网络需要修复', action: 'repair' },
  NETWORK_CONFLICT: { text: '其他加速软件正在占用网络，请先关闭它', action: null },
  CONTROL_UNAVAILABLE: { text: '暂时连不上服务器，请检查网络', action: 'report' },
  SNAPSHOT_EXPIRED: { text: '线路信息太久没更新，请检查网络', action: 'report' },
  CLOCK_UNTRUSTED: { text: '电脑时间不准，请校正后重试', action: null },
  CANCELLED: { text: '已取消', action: null },
});

export const ACTION_LABELS: Readonly<Record<ProblemAction, string>> = Object.freeze({
  nodes: '换个线路',
  renew: '去续费',
  repair: '修复',
  report: '上报问题',
  connect: '重新连接',
});

export const REGION_NAMES: Readonly<Record<string, string>> = Object.freeze({
  HK: '香港', TW: '台湾', JP: '日本',
  SG: '新加坡', US: '美国', KR: '韩国',
  GB: '英国', DE: '德国', NL: '荷兰',
  FR: '法国', CA: '加拿大', AU: '澳大利亚',
  MO: '澳门', IN: '印度', RU: '俄罗斯',
  TR: '土耳其', MY: '马来西亚', TH: '泰国',
  VN: '越南', PH: '菲律宾', ID: '印尼',
  AR: '阿根廷', BR: '巴西', EU: '欧洲',
  IT: '意大利', ES: '西班牙', SE: '瑞典',
  CH: '瑞士', PL: '波兰', FI: '芬兰',
  IE: '爱尔兰', AE: '阿联酋', IL: '以色列',
  ZA: '南非', MX: '墨西哥', NZ: '新西兰',
});

const own = (table: object, key: string) => Object.prototype.hasOwnProperty.call(table, key);

// The code's user message; null for a code outside the table.
export function errorText(code: string): string | null {
  return own(ERROR_TEXTS, code) ? ERROR_TEXTS[code]! : null;
}

// The problem line of a code: the problem table's entry, else the code's error text with the
// report action. A code without any text gives an empty text.
export function problem(code: string): Problem {
  if (own(PROBLEMS, code)) return PROBLEMS[code]!;
  return { text: errorText(code) ?? '', action: 'report' };
}

// The toast of a failed command: the problem text when there is one, else the error text; null
// when the code has no text at all.
export function toastText(code: string): string | null {
  if (own(PROBLEMS, code)) return PROBLEMS[code]!.text;
  return errorText(code);
}

export function regionName(code: string | null | undefined): string {
  if (code === null || code === undefined || code === '') return '其他';
  return own(REGION_NAMES, code) ? REGION_NAMES[code]! : code;
}

const REGIONAL_INDICATOR_A = 0x1f1e6;
export const GLOBE = '🌐';

// Two regional-indicator symbols, which display as the region's flag, for a code of exactly two
// capital letters; the globe for anything else.
export function flag(code: string | null | undefined): string {
  if (typeof code !== 'string' || !/^[A-Z]{2}$/.test(code)) return GLOBE;
  return String.fromCodePoint(
    REGIONAL_INDICATOR_A + code.charCodeAt(0) - 65,
    REGIONAL_INDICATOR_A + code.charCodeAt(1) - 65,
  );
}

const LEADING_FLAG = /^[\u{1F1E6}-\u{1F1FF}]{2}\s*/u;

// The node's name without one leading flag and the white space after it; the whole name when
// nothing else is left.
export function displayName(node: Pick<NodeView, 'name'>): string {
  const rest = node.name.replace(LEADING_FLAG, '');
  return rest === '' ? node.name : rest;
}

const DAY_MS = 86_400_000;
const HOUR_MS = 3_600_000;

// The instant of an RFC 3339 time as whole Unix milliseconds and the fraction of a millisecond
// beyond them, or null when the text is not one. Written out rather than left to Date.parse,
// whose handling of long fractions and offsets varies between engines; the fraction is kept
// apart because a double near today's instants cannot hold it.
export function instantParts(text: string): [number, number] | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T([01]\d|2[0-3]):([0-5]\d):([0-5]\d)(?:\.(\d+))?(Z|[+-](?:[01]\d|2[0-3]):[0-5]\d)$/.exec(text);
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number) as [number, number, number, number, number, number];
  if (month < 1 || month > 12) return null;
  const date = new Date(0);
  date.setUTCFullYear(year, month - 1, day); // also right for years 0 to 99, unlike Date.UTC
  if (date.getUTCMonth() !== month - 1) return null; // a day the month does not have
  date.setUTCHours(hour, minute, second, 0);
  let whole = date.getTime();
  let fraction = 0;
  const digits = m[7];
  if (digits !== undefined) {
    whole += Number((digits + '00').slice(0, 3));
    if (digits.length > 3) fraction = Number('0.' + digits.slice(3));
  }
  const zone = m[8]!;
  if (zone !== 'Z') {
    const sign = zone[0] === '-' ? -1 : 1;
    whole -= sign * (Number(zone.slice(1, 3)) * 60 + Number(zone.slice(4, 6))) * 60_000;
  }
  return [whole, fraction];
}

export function parseInstant(text: string): number | null {
  const parts = instantParts(text);
  return parts === null ? null : parts[0] + parts[1];
}

export interface Expiry {
  text: string;
  days: number;
}

export function expiry(expiresAt: string | null | undefined, now: number, expiryKind: string): Expiry {
  if (expiryKind === 'unlimited') return { text: '长期有效', days: Infinity };
  const at = typeof expiresAt === 'string' ? instantParts(expiresAt) : null;
  // A time the page cannot read counts as no time: the user is told it is to be confirmed
  // rather than shown a wrong count.
  if (at === null) return { text: '到期时间待确认', days: Infinity };
  const remaining = at[0] - now + at[1];
  if (remaining <= 0) return { text: '已到期', days: 0 };
  if (remaining < DAY_MS) return { text: `剩余 ${Math.ceil(remaining / HOUR_MS)} 小时`, days: 0 };
  const days = Math.ceil(remaining / DAY_MS);
  return { text: `剩余 ${days} 天`, days };
}

const GIB = 1_073_741_824n;

// A decimal byte count as an arbitrary-precision integer; 0 for anything that is not one.
export function byteCount(text: string | null | undefined): bigint {
  if (typeof text !== 'string' || !/^(0|[1-9]\d*)$/.test(text)) return 0n;
  return BigInt(text);
}

// Bytes in gigabytes with at most one decimal digit, rounded down.
export function trafficFigure(bytes: bigint): string {
  const tenths = (bytes * 10n) / GIB;
  const whole = tenths / 10n;
  const digit = tenths % 10n;
  return `${whole}${digit === 0n ? '' : '.' + digit} GB`;
}

export type LatencyClass = 'fast' | 'ok' | 'slow';

export function latencyClass(ms: number): LatencyClass {
  if (ms < 200) return 'fast';
  if (ms < 500) return 'ok';
  return 'slow';
}

export function latencyText(ms: number): string {
  return `${Math.round(ms)} ms`;
}

// The form limits, in code points as the client counts every text limit (a browser's maxLength
// counts UTF-16 units, so a password of emoji would be cut at half its allowed length).
export const EMAIL_LIMIT = 254;
export const PASSWORD_LIMIT = 1024;
export const NOTE_LIMIT = 500;

// The text cut to at most `limit` code points; a pair of surrogates is never split.
export function withinCodePoints(text: string, limit: number): string {
  if (text.length <= limit) return text;
  let units = 0;
  let points = 0;
  for (const c of text) {
    if (points === limit) return text.slice(0, units);
    units += c.length;
    points += 1;
  }
  return text;
}

export function codePoints(text: string): number {
  let n = 0;
  for (const _ of text) n += 1;
  return n;
}

// The text of a field after an edit that took it beyond `limit` code points, and where its caret
// belongs: the text before and after the edited place stays whole, and of what the edit put in
// only as much as fits is kept, as a length limit keeps it. The edited place is where `before`
// and `after` part: whatever they share at the start and at the end was there already.
export function limitEdit(before: string, after: string, limit: number): { text: string; caret: number } {
  if (codePoints(after) <= limit) return { text: after, caret: after.length };
  let start = 0;
  const most = Math.min(before.length, after.length);
  while (start < most && before[start] === after[start]) start += 1;
  let end = 0;
  while (end < most - start && before[before.length - 1 - end] === after[after.length - 1 - end]) end += 1;
  // Never between the two halves of a surrogate pair.
  if (start > 0 && isHighSurrogate(after.charCodeAt(start - 1))) start -= 1;
  if (end > 0 && isLowSurrogate(after.charCodeAt(after.length - end))) end -= 1;
  const head = after.slice(0, start);
  const tail = after.slice(after.length - end);
  const room = limit - codePoints(head) - codePoints(tail);
  if (room < 0) {
    const text = withinCodePoints(head + tail, limit);
    return { text, caret: Math.min(head.length, text.length) };
  }
  const kept = withinCodePoints(after.slice(start, after.length - end), room);
  return { text: head + kept + tail, caret: head.length + kept.length };
}

const isHighSurrogate = (unit: number) => unit >= 0xd800 && unit <= 0xdbff;
const isLowSurrogate = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

// The login form's own hints, shown instead of the web engine's validation bubbles.
export const EMAIL_MISSING = '请输入邮箱';
export const EMAIL_MALFORMED = '请输入正确的邮箱地址';
export const PASSWORD_MISSING = '请输入密码';
