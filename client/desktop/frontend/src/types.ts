// The records the page exchanges with its host: the published application view, the commands
// the page sends and the answer to each command. Only the members the page reads are typed
// strictly; the host sends more, which the page ignores.

export type ConnectionState =
  | 'Disconnected'
  | 'Preparing'
  | 'Connecting'
  | 'Connected'
  | 'Disconnecting'
  | 'RecoveryRequired'
  | string;

export type Theme = 'light' | 'dark' | 'system';

export interface Preferences {
  mode: 'rule' | 'global';
  nodeId: string | null;
  autoConnect: boolean;
  launchAtLogin: boolean;
  closeBehavior: 'tray' | 'ask';
  theme: Theme;
}

export interface AccountView {
  email: string;
  planName: string;
  expiryKind: 'finite' | 'unlimited' | 'unknown' | string;
  expiresAt: string | null;
  quotaKind: 'finite' | 'unlimited' | 'unknown' | string;
  usedBytes: string | null;
  quotaBytes: string | null;
  observedAt: string;
  status: string;
}

export type ProbeState = 'untested' | 'testing' | 'healthy' | 'timeout';

export interface NodeView {
  id: string;
  name: string;
  group: string;
  region: string | null;
  protocol: string;
  compatible: boolean;
  reason: string | null;
  latency: number | null;
  probe: ProbeState | string;
}

export interface DownloadView {
  status: string;
  version: string | null;
  received: number;
  total: number;
  error: string | null;
}

export interface AppView {
  brand: string;
  version: string;
  environment: string;
  demo: boolean;
  loggedIn: boolean;
  account: AccountView | null;
  connection: ConnectionState;
  selectedNode: string | null;
  actualNode: string | null;
  sync: string;
  lastSync: number | null;
  usableUntil: number | null;
  error: string | null;
  nodes: NodeView[];
  preferences: Preferences;
  storage: string;
  helperReady: boolean;
  policy: string;
  announcement: string | null;
  update: string;
  manualUpdate: boolean;
  pendingRenewal: boolean;
  download: DownloadView;
  rules: string;
  showTrafficSummary: boolean;
  links: { website: boolean; renew: boolean; help: boolean };
  report: { status: 'idle' | 'sending' | 'sent' | 'failed' | string; code: string | null };
  reportAvailable: boolean;
  now: number;
}

export type LinkName = 'website' | 'renew' | 'help';

export type Command =
  | { type: 'state' }
  | { type: 'login'; email: string; password: string }
  | { type: 'open-link'; link: LinkName }
  | { type: 'probe-nodes'; nodeIds: string[] }
  | { type: 'preferences'; preferences: Preferences }
  | { type: 'connect' }
  | { type: 'disconnect' }
  | { type: 'repair' }
  | { type: 'report'; note: string }
  | { type: 'diagnostics' }
  | { type: 'check-update' }
  | { type: 'download-update' }
  | { type: 'install-update' }
  | { type: 'logout' }
  | { type: 'renewal-return' }
  | { type: 'sync' };

export type CommandType = Command['type'];

export interface CommandResult {
  ok: boolean;
  state: AppView;
  error?: string;
}

// The page's one door to the native program.
export interface Host {
  // A rejected promise means the host could not be reached.
  command(command: Command): Promise<CommandResult>;
  // The listener receives every published state; the returned function ends the subscription.
  subscribe(listener: (view: AppView) => void): () => void;
}
