import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { COMMAND_FAILED, PageStore, START_FAILED, TOAST_MS } from './store';
import { node, view } from './testing/sample';
import type { AppView, Command, CommandResult, Host } from './types';

// A host whose answers the test releases one by one.
class ScriptedHost implements Host {
  readonly sent: Command[] = [];
  private readonly pending: Array<{ resolve: (r: CommandResult) => void; reject: (e: Error) => void }> = [];
  readonly listeners = new Set<(v: AppView) => void>();

  command(command: Command): Promise<CommandResult> {
    this.sent.push(structuredClone(command));
    return new Promise((resolve, reject) => this.pending.push({ resolve, reject }));
  }
  subscribe(listener: (v: AppView) => void) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  push(v: AppView) {
    for (const l of this.listeners) l(v);
  }
  // Settle the oldest pending command; the caller awaits what it needs.
  resolveNext(result: CommandResult) {
    this.pending.shift()!.resolve(result);
  }
  rejectNext() {
    this.pending.shift()!.reject(new Error('unreachable'));
  }
  async answer(result: CommandResult) {
    this.resolveNext(result);
    await flush();
  }
  async fail() {
    this.rejectNext();
    await flush();
  }
  get waiting() {
    return this.pending.length;
  }
}

const flush = () => new Promise<void>((r) => setTimeout(r, 0));

async function started(host: ScriptedHost, first: AppView = view()) {
  const store = new PageStore(host);
  const start = store.start();
  await host.answer({ ok: true, state: first });
  await start;
  return store;
}

describe('start', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
  afterEach(() => vi.useRealTimers());

  it('subscribes first, then asks once for the state', async () => {
    const host = new ScriptedHost();
    const store = new PageStore(host);
    const start = store.start();
    expect(host.listeners.size).toBe(1);
    expect(host.sent).toEqual([{ type: 'state' }]);
    const v = view({ brand: 'B' });
    host.resolveNext({ ok: true, state: v });
    await start;
    expect(store.snapshot.state?.brand).toBe('B');
    expect(store.snapshot.busy).toBeNull();
  });

  it('an unreachable host leaves the loading screen with the start-up text for 5 seconds', async () => {
    const host = new ScriptedHost();
    const store = new PageStore(host);
    const start = store.start();
    host.rejectNext();
    await start;
    expect(store.snapshot).toMatchObject({ state: null, toast: START_FAILED });
    vi.advanceTimersByTime(TOAST_MS - 1);
    expect(store.snapshot.toast).toBe(START_FAILED);
    vi.advanceTimersByTime(1);
    expect(store.snapshot.toast).toBeNull();
    // A state pushed later still brings the page up.
    host.push(view());
    expect(store.snapshot.state).not.toBeNull();
  });

  it('stop ends the subscription', async () => {
    const host = new ScriptedHost();
    const store = new PageStore(host);
    void store.start();
    store.stop();
    expect(host.listeners.size).toBe(0);
  });
});

describe('command runner', () => {
  it('marks the latest command busy and clears it when any command finishes', async () => {
    const host = new ScriptedHost();
    const store = await started(host);
    const first = store.run({ type: 'check-update' });
    expect(store.snapshot.busy).toBe('check-update');
    const second = store.run({ type: 'repair' });
    expect(store.snapshot.busy).toBe('repair');
    await host.answer({ ok: true, state: view() });
    expect(store.snapshot.busy).toBeNull();
    await host.answer({ ok: true, state: view() });
    expect(await first).toBe(true);
    expect(await second).toBe(true);
  });

  it('a state pushed while a command is pending is shown at once; the answer then replaces it', async () => {
    const host = new ScriptedHost();
    const store = await started(host);
    const run = store.run({ type: 'sync' });
    host.push(view({ sync: 'Pushed' }));
    expect(store.snapshot.state?.sync).toBe('Pushed');
    await host.answer({ ok: true, state: view({ sync: 'Answered' }) });
    await run;
    expect(store.snapshot.state?.sync).toBe('Answered');
  });

  it.each([
    // type, error code, toast expected
    ['preferences', 'STORAGE_FAILED', '无法安全保存数据，本次变更未提交'],
    ['login', 'LOGIN_FAILED', '登录未成功，请检查账号、密码及面板验证要求'],
    ['repair', 'COMPONENTS_UNAVAILABLE', '网络组件需要修复'],
    ['check-update', 'CONNECT_TIMEOUT', '这条线路暂时连不上'],
    ['connect', 'CONNECT_TIMEOUT', null],
    ['report', 'CONFIGURATION_REQUIRED', null],
    ['logout', 'NOT_A_CODE', null],
    ['logout', '', null],
  ] as const)('a failed %s with %j shows the toast %j', async (type, error, toast) => {
    const host = new ScriptedHost();
    const store = await started(host);
    const command = (
      type === 'preferences' ? { type, preferences: view().preferences }
      : type === 'login' ? { type, email: 'a@b.cd', password: 'x' }
      : type === 'report' ? { type, note: '' }
      : { type }
    ) as Command;
    const run = store.run(command);
    await host.answer({ ok: false, state: view({ error: error || null }), error });
    expect(await run).toBe(false);
    expect(store.snapshot.toast).toBe(toast);
    // The failed answer's state is shown all the same.
    expect(store.snapshot.state?.error).toBe(error || null);
  });

  it('a rejected command says the operation did not finish', async () => {
    const host = new ScriptedHost();
    const store = await started(host, view({ sync: 'Before' }));
    const run = store.run({ type: 'sync' });
    await host.fail();
    expect(await run).toBe(false);
    expect(store.snapshot).toMatchObject({ toast: COMMAND_FAILED, busy: null });
    expect(store.snapshot.state?.sync).toBe('Before');
  });

  it('an answer without a view counts as no answer and keeps the state', async () => {
    const host = new ScriptedHost();
    const store = await started(host, view({ sync: 'Before' }));
    const run = store.run({ type: 'sync' });
    await host.answer({ ok: true } as unknown as CommandResult);
    expect(await run).toBe(false);
    expect(store.snapshot.toast).toBe(COMMAND_FAILED);
    expect(store.snapshot.state?.sync).toBe('Before');
  });
});

// Views that lack something the screens read, or hold it with another type: each is dropped
// whether it is pushed or answered, and the next valid view is drawn.
const without = (key: string): AppView => {
  const v: Record<string, unknown> = { ...view() };
  delete v[key];
  return v as unknown as AppView;
};
const MALFORMED: ReadonlyArray<[string, unknown]> = [
  ['an empty object', {}],
  ['no preferences', without('preferences')],
  ['no links', without('links')],
  ['no download', without('download')],
  ['no account member', without('account')],
  ['a node without its name', view({ nodes: [{ ...node(0), name: undefined } as unknown as ReturnType<typeof node>] })],
  ['nodes that are no list', { ...view(), nodes: {} }],
  ['a link flag missing', { ...view(), links: { website: true, help: true } }],
  ['a time that is text', { ...view(), now: '1' }],
  ['an account without its plan', { ...view(), account: { ...view().account, planName: undefined } }],
  ['a preference missing', { ...view(), preferences: { ...view().preferences, theme: undefined } }],
];

describe('malformed views', () => {
  for (const [name, bad] of MALFORMED) {
    it(`${name}: pushed or answered, it is dropped and the next valid view is drawn`, async () => {
      const host = new ScriptedHost();
      const store = await started(host, view({ brand: 'Before' }));
      host.push(bad as AppView);
      expect(store.snapshot.state?.brand).toBe('Before');
      const run = store.run({ type: 'sync' });
      await host.answer({ ok: true, state: bad as AppView });
      expect(await run).toBe(false);
      expect(store.snapshot.state?.brand).toBe('Before');
      host.push(view({ brand: 'After' }));
      expect(store.snapshot.state?.brand).toBe('After');
    });
  }

  it('a view with a null account and no nodes is whole', async () => {
    const host = new ScriptedHost();
    const store = await started(host);
    host.push(view({ brand: 'Empty', account: null, nodes: [], announcement: null }));
    expect(store.snapshot.state?.brand).toBe('Empty');
  });
});

describe('toast', () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] }));
  afterEach(() => vi.useRealTimers());

  it('a newer toast restarts the 5 seconds; closing clears at once', () => {
    const store = new PageStore(new ScriptedHost());
    store.showToast('one');
    vi.advanceTimersByTime(4000);
    store.showToast('two');
    vi.advanceTimersByTime(4000);
    expect(store.snapshot.toast).toBe('two');
    vi.advanceTimersByTime(1000);
    expect(store.snapshot.toast).toBeNull();
    store.showToast('three');
    store.clearToast();
    expect(store.snapshot.toast).toBeNull();
  });
});

describe('preferences and sheets', () => {
  it('a change sends all six members, unchanged ones included', async () => {
    const host = new ScriptedHost();
    const prefs = { mode: 'rule', nodeId: 'n1', autoConnect: true, launchAtLogin: false, closeBehavior: 'ask', theme: 'dark' } as const;
    const store = await started(host, view({ preferences: prefs }));
    void store.changePreferences({ launchAtLogin: true });
    expect(host.sent.at(-1)).toEqual({ type: 'preferences', preferences: { ...prefs, launchAtLogin: true } });
    expect(Object.keys((host.sent.at(-1) as { preferences: object }).preferences)).toHaveLength(6);
  });

  it('nothing is sent while there is no state', async () => {
    const host = new ScriptedHost();
    const store = new PageStore(host);
    expect(await store.changePreferences({ mode: 'global' })).toBe(false);
    expect(host.sent).toEqual([]);
  });

  it('opening sets the report flag only when asked; closing clears the sheet', () => {
    const store = new PageStore(new ScriptedHost());
    store.openSheet('settings', true);
    expect(store.snapshot).toMatchObject({ sheet: 'settings', reportOpen: true });
    store.openSheet('nodes');
    expect(store.snapshot).toMatchObject({ sheet: 'nodes', reportOpen: false });
    store.closeSheet();
    expect(store.snapshot.sheet).toBeNull();
  });

  it('the probe request goes straight to the host: no busy mark, no toast on failure', async () => {
    const host = new ScriptedHost();
    const store = await started(host);
    store.probe([node(1).id]);
    expect(store.snapshot.busy).toBeNull();
    expect(host.sent.at(-1)).toEqual({ type: 'probe-nodes', nodeIds: [node(1).id] });
    await host.fail();
    expect(store.snapshot.toast).toBeNull();
    store.probe([]);
    expect(host.waiting).toBe(0);
  });
});
