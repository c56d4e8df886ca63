import { describe, expect, it } from 'vitest';
import {
  ACTION_LABELS,
  ERROR_TEXTS,
  NOTE_LIMIT,
  PASSWORD_LIMIT,
  byteCount,
  displayName,
  errorText,
  expiry,
  flag,
  latencyClass,
  latencyText,
  parseInstant,
  problem,
  regionName,
  toastText,
  trafficFigure,
  limitEdit,
  withinCodePoints,
} from './messages';

describe('error texts', () => {
  it('carries the 27 codes of the core table, in its order', () => {
    expect(Object.keys(ERROR_TEXTS)).toEqual([
      'AUTH_INVALID', 'LOGIN_FAILED', 'ACCOUNT_EXPIRED', 'ACCOUNT_BANNED', 'NO_SERVICE', 'QUOTA_EXHAUSTED',
      'CONTROL_UNAVAILABLE', 'RATE_LIMITED', 'SNAPSHOT_EXPIRED', 'SUBSCRIPTION_INVALID',
      'SUBSCRIPTION_CREDENTIAL_INVALID', 'NO_AUTHORIZED_NODES', 'NO_COMPATIBLE_NODES', 'PERMISSION_REQUIRED',
      'NETWORK_CONFLICT', 'COMPONENTS_UNAVAILABLE', 'CONNECT_TIMEOUT', 'NETWORK_RECOVERY_REQUIRED',
      'CLOCK_UNTRUSTED', 'CONFIGURATION_REQUIRED', 'POLICY_INVALID', 'UPDATE_VERIFY_FAILED',
      'UPDATE_DOWNLOAD_FAILED', 'STORAGE_LOCKED', 'STORAGE_FAILED', 'CANCELLED', 'INVALID_INPUT',
    ]);
  });

  it.each([
    ['LOGIN_FAILED', '登录未成功，请检查账号、密码及面板验证要求'],
    ['STORAGE_FAILED', '无法安全保存数据，本次变更未提交'],
    ['CANCELLED', '操作已取消'],
    ['NOT_A_CODE', null],
    ['toString', null], // never an inherited member
    ['', null],
  ])('errorText(%j) = %j', (code, text) => {
    expect(errorText(code)).toBe(text);
  });
});

describe('problem', () => {
  it.each([
    ['CONNECT_TIMEOUT', '这条线路暂时连不上', 'nodes'],
    ['NO_COMPATIBLE_NODES', '这条线路暂时用不了', 'nodes'],
    ['NO_AUTHORIZED_NODES', '暂时没有可用线路', 'report'],
    ['ACCOUNT_EXPIRED', '套餐已到期', 'renew'],
    ['QUOTA_EXHAUSTED', '本期流量已用完', 'renew'],
    ['NO_SERVICE', '账号还没有可用套餐', 'renew'],
    ['ACCOUNT_BANNED', '账号暂不可用，请联系客服', 'report'],
    ['PERMISSION_REQUIRED', '需要允许系统授权才能连接', 'connect'],
    ['COMPONENTS_UNAVAILABLE', '网络组件需要修复', 'repair'],
    ['NETWORK_RECOVERY_REQUIRED', '网络需要修复', 'repair'],
    ['NETWORK_CONFLICT', '其他加速软件正在占用网络，请先关闭它', null],
    ['CONTROL_UNAVAILABLE', '暂时连不上服务器，请检查网络', 'report'],
    ['SNAPSHOT_EXPIRED', '线路信息太久没更新，请检查网络', 'report'],
    ['CLOCK_UNTRUSTED', '电脑时间不准，请校正后重试', null],
    ['CANCELLED', '已取消', null],
    // Outside the problem table: the error text with the report action.
    ['STORAGE_FAILED', '无法安全保存数据，本次变更未提交', 'report'],
    ['RATE_LIMITED', '请求过于频繁，请稍后重试', 'report'],
    ['NOT_A_CODE', '', 'report'],
    ['constructor', '', 'report'],
  ])('problem(%j) = %j with %j', (code, text, action) => {
    expect(problem(code)).toEqual({ text, action });
  });

  it('labels every action', () => {
    expect(ACTION_LABELS).toEqual({ nodes: '换个线路', renew: '去续费', repair: '修复', report: '上报问题', connect: '重新连接' });
  });

  it.each([
    ['CONNECT_TIMEOUT', '这条线路暂时连不上'],
    ['ACCOUNT_BANNED', '账号暂不可用，请联系客服'],
    ['LOGIN_FAILED', '登录未成功，请检查账号、密码及面板验证要求'],
    ['INVALID_INPUT', '输入不符合要求'],
    ['NOT_A_CODE', null],
  ])('toastText(%j) = %j', (code, text) => {
    expect(toastText(code)).toBe(text);
  });
});

describe('regions', () => {
  it.each([
    [null, '其他', '🌐'],
    [undefined, '其他', '🌐'],
    ['HK', '香港', '🇭🇰'],
    ['JP', '日本', '🇯🇵'],
    ['NZ', '新西兰', '🇳🇿'],
    ['EU', '欧洲', '🇪🇺'],
    ['XX', 'XX', '\u{1F1FD}\u{1F1FD}'],
    ['cn', 'cn', '🌐'],
    ['USA', 'USA', '🌐'],
    ['U', 'U', '🌐'],
    ['hasOwnProperty', 'hasOwnProperty', '🌐'],
  ])('region %j is named %j with flag %j', (code, name, glyph) => {
    expect(regionName(code)).toBe(name);
    expect(flag(code)).toBe(glyph);
  });
});

describe('displayName', () => {
  it.each([
    ['🇯🇵 Tokyo 01', 'Tokyo 01'],
    ['🇯🇵Tokyo 01', 'Tokyo 01'],
    ['🇯🇵\u3000 东京 01', '东京 01'],
    ['🇯🇵', '🇯🇵'],
    ['🇯🇵 ', '🇯🇵 '],
    ['🇯🇵🇸🇬 Two', '🇸🇬 Two'],
    ['Tokyo 🇯🇵', 'Tokyo 🇯🇵'],
    ['\u{1F1EF} Half', '\u{1F1EF} Half'],
    ['', ''],
  ])('%j shows as %j', (name, shown) => {
    expect(displayName({ name })).toBe(shown);
  });
});

describe('expiry', () => {
  const at = '2026-06-01T00:00:00Z';
  const instant = Date.UTC(2026, 5, 1);
  const hour = 3_600_000;
  const day = 86_400_000;
  it.each([
    ['unlimited wins over a time', at, instant, 'unlimited', '长期有效', Infinity],
    ['no time', null, instant, 'finite', '到期时间待确认', Infinity],
    ['unreadable time', '2026-02-30T00:00:00Z', instant, 'finite', '到期时间待确认', Infinity],
    ['at the instant', at, instant, 'finite', '已到期', 0],
    ['past', at, instant + 1, 'finite', '已到期', 0],
    ['1 ms before', at, instant - 1, 'finite', '剩余 1 小时', 0],
    ['exactly one hour before', at, instant - hour, 'finite', '剩余 1 小时', 0],
    ['one hour and 1 ms before', at, instant - hour - 1, 'finite', '剩余 2 小时', 0],
    ['1 ms short of a day', at, instant - day + 1, 'finite', '剩余 24 小时', 0],
    ['exactly one day before', at, instant - day, 'finite', '剩余 1 天', 1],
    ['7 days before', at, instant - 7 * day, 'finite', '剩余 7 天', 7],
    ['7 days and 1 hour before', at, instant - 7 * day - hour, 'finite', '剩余 8 天', 8],
    ['offset of plus eight hours', '2026-06-01T08:00:00+08:00', instant - day, 'finite', '剩余 1 天', 1],
    ['long fraction', '2026-06-01T00:00:00.000000001Z', instant, 'finite', '剩余 1 小时', 0],
  ] as const)('%s', (_, expiresAt, now, kind, text, days) => {
    expect(expiry(expiresAt, now, kind)).toEqual({ text, days });
  });

  it.each([
    ['2024-02-29T00:00:00Z', Date.UTC(2024, 1, 29)],
    ['2023-02-29T00:00:00Z', null],
    ['2026-01-01T24:00:00Z', null],
    ['2026-01-01T00:00:60Z', null],
    ['2026-01-01T00:00:00z', null],
    ['2026-01-01T00:00:00.5Z', Date.UTC(2026, 0, 1) + 500],
    ['2026-01-01T00:00:00-01:30', Date.UTC(2026, 0, 1, 1, 30)],
  ])('parseInstant(%j)', (text, ms) => {
    expect(parseInstant(text)).toBe(ms);
  });

  it('reads years below 100 as written', () => {
    expect(new Date(parseInstant('0099-03-01T00:00:00Z')!).getUTCFullYear()).toBe(99);
  });
});

describe('traffic figure', () => {
  const gib = 1_073_741_824n;
  const smallest11 = (gib * 11n + 9n) / 10n; // eleven tenths, rounded up to a whole byte
  it.each([
    [0n, '0 GB'],
    [gib, '1 GB'],
    [smallest11, '1.1 GB'],
    [smallest11 - 1n, '1 GB'],
    [31353261260n, '29.1 GB'],
    [214748364800n, '200 GB'],
    [10n ** 29n, '93132257461547851562.5 GB'],
  ])('%s bytes read %j', (bytes, text) => {
    expect(trafficFigure(bytes)).toBe(text);
  });

  it.each([
    ['0', 0n],
    ['214748364800', 214748364800n],
    ['999999999999999999999999999999', 999999999999999999999999999999n],
    ['007', 0n],
    ['-1', 0n],
    ['1e3', 0n],
    [null, 0n],
  ])('byteCount(%j) = %s', (text, value) => {
    expect(byteCount(text)).toBe(value);
  });
});

describe('latency', () => {
  it.each([
    [0, 'fast', '0 ms'],
    [199.4, 'fast', '199 ms'],
    [199.6, 'fast', '200 ms'],
    [200, 'ok', '200 ms'],
    [499.9, 'ok', '500 ms'],
    [500, 'slow', '500 ms'],
    [3000, 'slow', '3000 ms'],
  ] as const)('%s ms is %s and reads %j', (ms, cls, text) => {
    expect(latencyClass(ms)).toBe(cls);
    expect(latencyText(ms)).toBe(text);
  });
});

describe('code-point limits', () => {
  const emoji = '😀';
  const cases: ReadonlyArray<[string, string, number, string]> = [
    ['short text stays', 'abc', 5, 'abc'],
    ['ASCII is cut at the limit', 'abcdef', 4, 'abcd'],
    ['a password of 1024 emoji fits the password limit', emoji.repeat(PASSWORD_LIMIT), PASSWORD_LIMIT, emoji.repeat(PASSWORD_LIMIT)],
    ['the 1025th emoji is cut', emoji.repeat(PASSWORD_LIMIT + 1), PASSWORD_LIMIT, emoji.repeat(PASSWORD_LIMIT)],
    ['a pair is never split', `a${emoji}b`, 2, `a${emoji}`],
    ['a note of 500 Chinese characters fits', '网'.repeat(NOTE_LIMIT), NOTE_LIMIT, '网'.repeat(NOTE_LIMIT)],
    ['a lone surrogate counts as one', 'a\uD800b', 2, 'a\uD800'],
  ];
  for (const [name, text, limit, want] of cases) {
    it(name, () => expect(withinCodePoints(text, limit)).toBe(want));
  }
});

describe('an edit beyond a code-point limit', () => {
  const emoji = '😀';
  // before, after the edit, limit, the text kept, the caret (in UTF-16 units).
  const cases: ReadonlyArray<[string, string, string, number, string, number]> = [
    ['an edit within the limit stays', 'abc', 'abXc', 5, 'abXc', 4],
    ['a character typed mid-text at the limit is refused', 'abcde', 'abXcde', 5, 'abcde', 2],
    ['one typed at the end is refused', 'abcde', 'abcdeX', 5, 'abcde', 5],
    ['one typed at the start is refused', 'abcde', 'Xabcde', 5, 'abcde', 0],
    ['a paste keeps only what fits, where it went in', 'abc', 'aXYZbc', 5, 'aXYbc', 3],
    ['a paste over a selection keeps what fits', 'abcde', 'aXYZWe', 5, 'aXYZe', 4],
    ['the same letter typed into a run of it', 'aaaaa', 'aaaaaa', 5, 'aaaaa', 5],
    ['an emoji is never split from its pair', `ab${emoji}`, `a${emoji}b${emoji}`, 3, `ab${emoji}`, 1],
    ['an emoji typed beside an emoji', `${emoji}${emoji}`, `${emoji}${emoji}${emoji}`, 2, `${emoji}${emoji}`, 4],
    ['astral paste counted in code points', 'ab', `a${emoji}${emoji}b`, 3, `a${emoji}b`, 3],
    ['a text already beyond the limit is cut', 'abcdefg', 'abcdefgh', 5, 'abcde', 5],
  ];
  for (const [name, before, after, limit, text, caret] of cases) {
    it(name, () => expect(limitEdit(before, after, limit)).toEqual({ text, caret }));
  }
});
