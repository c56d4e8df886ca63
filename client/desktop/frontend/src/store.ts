// The page's root state and flow: the last published view, the open sheet, the message bar and
// the command runner. The page decides nothing by itself; it renders what the host publishes.

import { toastText } from './messages';
import type { AppView, Command, CommandResult, CommandType, Host, Preferences } from './types';
import { validView } from './view_shape';

export type SheetName = 'nodes' | 'settings';

export interface RootState {
  state: AppView | null;
  sheet: SheetName | null;
  reportOpen: boolean;
  busy: CommandType | null;
  toast: string | null;
}

export const TOAST_MS = 5000;
export const START_FAILED = '客户端没有正常启动，请重新打开';
export const COMMAND_FAILED = '操作没有完成，请重试';

// Commands whose failure is shown where the user started them, not as a toast.
const NO_TOAST: ReadonlySet<CommandType> = new Set<CommandType>(['connect', 'report']);

function validResult(answer: unknown): answer is CommandResult {
  if (typeof answer !== 'object' || answer === null) return false;
  const r = answer as Partial<CommandResult>;
  return typeof r.ok === 'boolean' && validView(r.state);
}

export class PageStore {
  private root: RootState = { state: null, sheet: null, reportOpen: false, busy: null, toast: null };
  private readonly listeners = new Set<() => void>();
  private toastTimer: ReturnType<typeof setTimeout> | null = null;
  private unsubscribe: (() => void) | null = null;

  constructor(private readonly host: Host) {}

  get snapshot(): RootState {
    return this.root;
  }

  // For React's useSyncExternalStore.
  readonly listen = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  readonly getSnapshot = (): RootState => this.root;

  private update(change: Partial<RootState>): void {
    this.root = { ...this.root, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  private replaceState(view: AppView): void {
    this.update({ state: view });
  }

  // Subscribes to published states, then asks for the current one. A pushed state that lacks
  // something the screens read is dropped, as a malformed answer is: the state on screen stays.
  async start(): Promise<void> {
    this.unsubscribe = this.host.subscribe((view) => {
      if (validView(view)) this.replaceState(view);
    });
    try {
      const answer = await this.host.command({ type: 'state' });
      if (!validResult(answer)) throw new Error('malformed answer');
      this.replaceState(answer.state);
    } catch {
      this.showToast(START_FAILED);
    }
  }

  stop(): void {
    this.unsubscribe?.();
    this.unsubscribe = null;
    this.clearToast();
  }

  showToast(text: string): void {
    if (this.toastTimer !== null) clearTimeout(this.toastTimer);
    this.toastTimer = setTimeout(() => {
      this.toastTimer = null;
      this.update({ toast: null });
    }, TOAST_MS);
    this.update({ toast: text });
  }

  readonly clearToast = (): void => {
    if (this.toastTimer !== null) clearTimeout(this.toastTimer);
    this.toastTimer = null;
    if (this.root.toast !== null) this.update({ toast: null });
  };

  // Every command of the page goes through here, except the node sheet's probe request.
  readonly run = async (command: Command): Promise<boolean> => {
    this.update({ busy: command.type });
    try {
      const answer = await this.host.command(command);
      // An answer without a view is as good as no answer: the state on screen stays.
      if (!validResult(answer)) throw new Error('malformed answer');
      this.replaceState(answer.state);
      if (!answer.ok && typeof answer.error === 'string' && answer.error !== '' && !NO_TOAST.has(command.type)) {
        const text = toastText(answer.error);
        if (text !== null) this.showToast(text);
      }
      return answer.ok;
    } catch {
      this.showToast(COMMAND_FAILED);
      return false;
    } finally {
      this.update({ busy: null });
    }
  };

  // Straight to the host: no busy mark, no toast, a failure is ignored.
  readonly probe = (nodeIds: string[]): void => {
    if (nodeIds.length === 0) return;
    this.host.command({ type: 'probe-nodes', nodeIds }).then(
      (answer) => {
        if (validResult(answer)) this.replaceState(answer.state);
      },
      () => undefined,
    );
  };

  // Sends the whole preference record with the given members changed.
  readonly changePreferences = (change: Partial<Preferences>): Promise<boolean> => {
    const current = this.root.state;
    if (current === null) return Promise.resolve(false);
    return this.run({ type: 'preferences', preferences: { ...current.preferences, ...change } });
  };

  readonly openSheet = (sheet: SheetName, reportOpen = false): void => {
    this.update({ reportOpen, sheet });
  };

  readonly closeSheet = (): void => {
    this.update({ sheet: null });
  };
}
