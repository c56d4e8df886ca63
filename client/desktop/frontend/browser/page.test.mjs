// The built page in a real Chromium against a scripted host.

import assert from 'node:assert/strict';
import { readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { gzipSync } from 'node:zlib';
import { DIST, launch, lastSent, openPage, outputPath, sent, serve } from './harness.mjs';
import { NOW, home, loggedOut, nodeAt, nodes } from './fixtures.mjs';

// The error texts and the problem texts the toasts prefer, as the page must show them.
const TOASTS = {
  AUTH_INVALID: '登录已失效，请重新登录',
  LOGIN_FAILED: '登录未成功，请检查账号、密码及面板验证要求',
  ACCOUNT_EXPIRED: '套餐已到期',
  ACCOUNT_BANNED: '账号暂不可用，请联系客服',
  NO_SERVICE: '账号还没有可用套餐',
  QUOTA_EXHAUSTED: '本期流量已用完',
  CONTROL_UNAVAILABLE: '暂时连不上服务器，请检查网络',
  RATE_LIMITED: '请求过于频繁，请稍后重试',
  SNAPSHOT_EXPIRED: '线路信息太久没更新，请检查网络',
  SUBSCRIPTION_INVALID: '订阅数据异常，请重试或导出诊断',
  SUBSCRIPTION_CREDENTIAL_INVALID: '订阅凭据暂不可用，请重新同步',
  NO_AUTHORIZED_NODES: '暂时没有可用线路',
  NO_COMPATIBLE_NODES: '这条线路暂时用不了',
  PERMISSION_REQUIRED: '需要允许系统授权才能连接',
  NETWORK_CONFLICT: '其他加速软件正在占用网络，请先关闭它',
  COMPONENTS_UNAVAILABLE: '网络组件需要修复',
  CONNECT_TIMEOUT: '这条线路暂时连不上',
  NETWORK_RECOVERY_REQUIRED: '网络需要修复',
  CLOCK_UNTRUSTED: '电脑时间不准，请校正后重试',
  CONFIGURATION_REQUIRED: '尚未配置并确认真实面板合同',
  POLICY_INVALID: '运营策略未通过验证，保留此前有效设置',
  UPDATE_VERIFY_FAILED: '更新未通过验证，未安装',
  UPDATE_DOWNLOAD_FAILED: '更新下载未完成，当前安装未改动',
  STORAGE_LOCKED: '安全存储暂时无法解锁，请解锁系统钥匙串后重试',
  STORAGE_FAILED: '无法安全保存数据，本次变更未提交',
  CANCELLED: '已取消',
  INVALID_INPUT: '输入不符合要求',
};

let browser;
let server;
const figures = {};

before(async () => {
  server = await serve();
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await server?.close();
  writeFileSync(outputPath('figures.json'), JSON.stringify(figures, null, 2) + '\n');
  console.log('figures:', JSON.stringify(figures));
});

const text = (page, selector) => page.locator(selector).first().innerText();
const toast = (page) => page.locator('.toast[role="alert"] > span').innerText();

describe('the built files', () => {
  const html = readFileSync(join(DIST, 'index.html'), 'utf8');

  it('carry the page shell with its policy and no inline script', () => {
    assert.match(html, /<html lang="zh-CN">/);
    assert.match(html, /<meta charset="UTF-8"/i);
    assert.ok(html.includes(
      `content="default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'"`,
    ));
    assert.match(html, /<title>Kestrove Network<\/title>/);
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    assert.equal(scripts.length, 1);
    assert.match(scripts[0][1], /type="module"/);
    assert.match(scripts[0][1], /crossorigin/);
    assert.match(scripts[0][1], /src="\.\/assets\/index\.js"/);
    assert.equal(scripts[0][2].trim(), '');
    assert.match(html, /<link rel="stylesheet" crossorigin href="\.\/assets\/style\.css">/);
    assert.match(html, /<div id="root"><\/div>/);
    assert.doesNotMatch(html, /\son[a-z]+=/i);
  });

  it('keep the script small and the preview host out of it', () => {
    const files = readdirSync(join(DIST, 'assets')).sort();
    assert.deepEqual(files, ['index.js', 'runtime.js', 'style.css']);
    const js = readFileSync(join(DIST, 'assets', 'index.js'));
    const runtime = readFileSync(join(DIST, 'assets', 'runtime.js'));
    const gzipped = gzipSync(js, { level: 9 }).length + gzipSync(runtime, { level: 9 }).length;
    figures.jsBytes = js.length + runtime.length;
    figures.jsGzipBytes = gzipped;
    figures.cssGzipBytes = gzipSync(readFileSync(join(DIST, 'assets', 'style.css')), { level: 9 }).length;
    assert.ok(gzipped < 200 * 1024, `${gzipped} bytes gzipped`);
    // The preview host's sample account and nodes.
    for (const sample of ['标准套餐（示例）', '示例节点', '更新发布源尚未配置']) {
      assert.ok(!js.includes(sample), `the production script holds "${sample}"`);
    }
    // Addresses in the script are names, never places it loads from: the SVG namespace and
    // React's error-decoder page.
    const origins = new Set([...js.toString().matchAll(/https?:\/\/[a-z0-9.-]+/gi)].map((m) => m[0]));
    assert.deepEqual([...origins].filter((o) => !['http://www.w3.org', 'https://react.dev'].includes(o)), []);
  });
});

describe('loading', () => {
  it('shows the opening text, then the start-up failure for 5 seconds, then comes up on a pushed state', async () => {
    const p = await openPage(browser, server.origin, { view: home(), script: { hold: { state: true } } });
    try {
      await p.page.waitForSelector('.loading');
      assert.equal(await text(p.page, '.loading p'), '正在打开…');
      await p.page.evaluate(() => window.__kn.drop('state'));
      await p.page.waitForFunction(() => document.querySelector('.loading p')?.textContent === '客户端没有正常启动，请重新打开');
      await p.page.screenshot({ path: outputPath('loading-failed-light.png') });
      const started = Date.now();
      await p.page.waitForFunction(() => document.querySelector('.loading p')?.textContent === '正在打开…', null, { timeout: 8000 });
      assert.ok(Date.now() - started > 3500);
      await p.page.evaluate(() => window.__kn.push(window.__kn.view));
      await p.page.waitForSelector('.home');
    } finally {
      await p.close();
    }
  });

  it('outside the desktop program, a production page shows the start-up failure and never a made-up account', async () => {
    const p = await openPage(browser, server.origin, { host: false });
    try {
      await p.page.waitForFunction(() => document.querySelector('.loading p')?.textContent === '客户端没有正常启动，请重新打开');
      assert.equal(await p.page.locator('.home, .login, .chip').count(), 0);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });
});

describe('malformed states', () => {
  const broken = () => {
    const { preferences, ...rest } = home();
    return rest;
  };
  for (const [name, bad] of [
    ['an empty object', {}],
    ['no preferences', broken()],
    ['no links', { ...home(), links: undefined }],
    ['no download', { ...home(), download: undefined }],
    ['no account member', (({ account, ...rest }) => rest)(home())],
    ['a node without its name', home({ nodes: [{ ...nodeAt(0), name: undefined }] })],
  ]) {
    it(`${name} is not drawn; the screen stays, and the next valid state is drawn`, async () => {
      const p = await openPage(browser, server.origin, { view: home({ brand: 'Before' }) });
      try {
        await p.page.waitForSelector('.home');
        await p.page.evaluate((v) => window.__kn.push(v), bad);
        assert.equal(await text(p.page, '.brand-name'), 'Before');
        await p.page.evaluate((v) => window.__kn.push(v), home({ brand: 'After' }));
        await p.page.waitForFunction(() => document.querySelector('.brand-name')?.textContent === 'After');
        assert.deepEqual(p.errors, []);
      } finally {
        await p.close();
      }
    });
  }

  it('a state that fails while it is drawn leaves the loading screen, and the next state brings the page back', async () => {
    const p = await openPage(browser, server.origin, { view: home({ brand: 'Before' }) });
    try {
      await p.page.waitForSelector('.home');
      // Passes the shape check, then throws on the next read: whatever fails in drawing.
      await p.page.evaluate((v) => {
        let reads = 0;
        const trap = { ...v };
        Object.defineProperty(trap, 'brand', {
          enumerable: true,
          get() {
            reads += 1;
            if (reads > 1) throw new Error('drawing failed');
            return 'Trap';
          },
        });
        window.__kn.push(trap);
      }, home());
      await p.page.waitForSelector('.loading');
      await p.page.evaluate((v) => window.__kn.push(v), home({ brand: 'After' }));
      await p.page.waitForFunction(() => document.querySelector('.brand-name')?.textContent === 'After');
    } finally {
      await p.close();
    }
  });
});

describe('login', () => {
  it('sends the trimmed e-mail and the password as typed, and shows each error code as its text', async () => {
    const p = await openPage(browser, server.origin, { view: loggedOut(), script: { hold: { login: true } } });
    const { page } = p;
    try {
      await page.waitForSelector('.login');
      assert.equal(await text(page, '.login h1'), 'Kestrove Network');
      assert.equal(await page.getByRole('button', { name: '注册账号' }).count(), 1);
      assert.equal(await page.getByRole('button', { name: '忘记密码' }).count(), 1);
      await page.screenshot({ path: outputPath('login-light.png') });
      await page.getByLabel('邮箱').fill('  user@example.com \t');
      await page.getByLabel('密码').fill(' secret ');
      await page.locator('button[type=submit]').click();
      await page.waitForFunction(() => document.querySelector('button[type=submit]')?.textContent === '正在登录…');
      assert.equal(await page.locator('button[type=submit]').isDisabled(), true);
      assert.deepEqual(await lastSent(page), { type: 'login', email: 'user@example.com', password: ' secret ' });
      await page.evaluate(() => window.__kn.hold = {});
      for (const [code, message] of Object.entries(TOASTS)) {
        await page.evaluate((c) => {
          window.__kn.fail = { login: c };
          const held = window.__kn.held.find((h) => h.type === 'login');
          if (held) window.__kn.release('login', { ok: false, state: window.__kn.view, error: c });
        }, code);
        if (code !== 'AUTH_INVALID') await page.locator('button[type=submit]').click();
        await page.waitForSelector('.toast');
        assert.equal(await toast(page), message, code);
        await page.getByRole('button', { name: '关闭提示' }).click();
        await page.waitForSelector('.toast', { state: 'detached' });
      }
      // A failed login keeps what was typed; a successful one clears the form.
      assert.equal(await page.getByLabel('邮箱').inputValue(), 'user@example.com');
      await page.evaluate(() => { window.__kn.fail = {}; });
      await page.locator('button[type=submit]').click();
      await page.waitForFunction(() => document.querySelector('input[type=email]').value === '');
      assert.equal(await page.getByLabel('密码').inputValue(), '');
      await page.getByRole('button', { name: '注册账号' }).click();
      assert.deepEqual(await lastSent(page), { type: 'open-link', link: 'website' });
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it("an empty or malformed field gets the page's own hint, and nothing is sent", async () => {
    const p = await openPage(browser, server.origin, { view: loggedOut() });
    const { page } = p;
    try {
      await page.waitForSelector('.login');
      // The fields keep their meaning for assistive technology and password managers.
      assert.deepEqual(
        await page.locator('.login input').evaluateAll((fields) => fields.map((f) => [f.type, f.required])),
        [['email', true], ['password', true]],
      );
      const before = (await sent(page)).length;
      const hint = () => page.locator('.field-hint[role="alert"]').innerText();
      for (const [email, password, expected, focused] of [
        ['', '', '请输入邮箱', 'email'],
        ['user', 'pw', '请输入正确的邮箱地址', 'email'],
        ['user@example.com', '', '请输入密码', 'password'],
      ]) {
        await page.getByLabel('邮箱').fill(email);
        await page.getByLabel('密码').fill(password);
        await page.locator('button[type=submit]').click();
        assert.equal(await hint(), expected, `${email}/${password}`);
        assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), focused);
        // The engine's own bubble would come with an invalid event; the form never reports one.
        assert.equal(await page.evaluate(() => document.querySelector('form').noValidate), true);
      }
      assert.equal((await sent(page)).length, before);
      await page.getByLabel('密码').fill('x');
      assert.equal(await page.locator('.field-hint').count(), 0);
    } finally {
      await p.close();
    }
  });

  it('counts the limits in code points: a password of 1024 emoji and a note of 500 are kept whole', async () => {
    const p = await openPage(browser, server.origin, { view: loggedOut() });
    const { page } = p;
    try {
      await page.waitForSelector('.login');
      const password = '🔑'.repeat(1024);
      await page.getByLabel('邮箱').fill('user@example.com');
      await page.getByLabel('密码').fill(password + '🔑');
      await page.locator('button[type=submit]').click();
      await page.waitForFunction(() => window.__kn.sent.some((c) => c.type === 'login'));
      const login = (await sent(page)).find((c) => c.type === 'login');
      assert.equal([...login.password].length, 1024);
      assert.equal(login.password, password);
    } finally {
      await p.close();
    }
    const q = await openPage(browser, server.origin, { view: home() });
    try {
      await q.page.waitForSelector('.home');
      await q.page.locator('button[aria-label="设置"]').click();
      await q.page.getByRole('button', { name: /上报问题/ }).click();
      const note = '😀网'.repeat(250);
      await q.page.getByLabel('问题描述').fill(note + '多');
      assert.equal(await q.page.getByLabel('问题描述').inputValue(), note);
    } finally {
      await q.close();
    }
  });

  it('shows the preview note only for a demo host and hides the links without a website', async () => {
    const p = await openPage(browser, server.origin, { view: loggedOut({ demo: true, links: { website: false, renew: false, help: false } }) });
    try {
      await p.page.waitForSelector('.login');
      assert.equal(await p.page.getByText('预览模式不能登录真实账号').count(), 1);
      assert.equal(await p.page.locator('.login-links').count(), 0);
    } finally {
      await p.close();
    }
  });
});

describe('text limits', () => {
  // Each limited field filled to its limit; a key typed with the caret mid-text is refused and
  // the caret stays, so a deletion and a new key land where the caret was.
  const email = 'a'.repeat(120) + '@' + 'b'.repeat(129) + '.com';
  const cases = [
    { name: 'the e-mail at 254', view: loggedOut(), label: '邮箱', full: email },
    { name: 'the password at 1024 emoji', view: loggedOut(), label: '密码', full: '🔑'.repeat(1024) },
    { name: 'the note at 500', view: home(), label: '问题描述', full: '😀网'.repeat(250), report: true },
  ];
  const points = (s) => [...s];
  for (const c of cases) {
    it(`${c.name}: a key typed mid-text is refused and the caret stays`, async () => {
      const p = await openPage(browser, server.origin, { view: c.view });
      const { page } = p;
      try {
        if (c.report) {
          await page.getByRole('button', { name: '设置' }).click();
          await page.getByRole('button', { name: /上报问题/ }).click();
        }
        const field = page.getByLabel(c.label);
        await field.fill(c.full);
        assert.equal(await field.inputValue(), c.full);
        await field.press('Control+Home');
        for (let i = 0; i < 5; i += 1) await field.press('ArrowRight');
        await page.keyboard.type('x');
        assert.equal(await field.inputValue(), c.full, 'the typed key went in, or something else went out');
        await page.keyboard.press('Backspace');
        await page.keyboard.type('Z');
        const kept = points(await field.inputValue());
        assert.equal(kept.length, points(c.full).length);
        assert.equal(kept.indexOf('Z'), 4, 'the caret moved away from where the key was refused');
        assert.equal(kept.join(''), [...points(c.full).slice(0, 4), 'Z', ...points(c.full).slice(5)].join(''));
        assert.deepEqual(p.errors, []);
      } finally {
        await p.close();
      }
    });
  }

  it('a paste beyond the limit keeps what fits at the caret, and the rest of the note stays', async () => {
    const p = await openPage(browser, server.origin, { view: home() });
    const { page } = p;
    try {
      await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
      await page.getByRole('button', { name: '设置' }).click();
      await page.getByRole('button', { name: /上报问题/ }).click();
      const field = page.getByLabel('问题描述');
      const note = '网'.repeat(498);
      await field.fill(note);
      await field.evaluate((f) => f.setSelectionRange(10, 10));
      await page.evaluate(() => navigator.clipboard.writeText('甲乙丙丁'));
      await page.keyboard.press('Control+V');
      await page.waitForFunction(() => document.querySelector('textarea').value.length === 500);
      assert.equal(await field.inputValue(), '网'.repeat(10) + '甲乙' + '网'.repeat(488));
      assert.deepEqual(await field.evaluate((f) => [f.selectionStart, f.selectionEnd]), [12, 12]);
      // Over a selection, what the selection frees is room.
      await field.evaluate((f) => f.setSelectionRange(0, 3));
      await page.keyboard.press('Control+V');
      await page.waitForFunction(() => document.querySelector('textarea').value.startsWith('甲乙丙'));
      assert.equal(await field.inputValue(), '甲乙丙' + '网'.repeat(7) + '甲乙' + '网'.repeat(488));
      // What a report sends is what the field shows.
      await page.getByRole('button', { name: '发送' }).click();
      assert.equal((await lastSent(page)).note, await field.inputValue());
    } finally {
      await p.close();
    }
  });
});

describe('home', () => {
  it('renders 5,000 nodes quickly and shows the plan card from the account', async () => {
    const view = home({ nodes: nodes(5000), selectedNode: nodeAt(3).id });
    const p = await openPage(browser, server.origin, { view });
    const { page } = p;
    try {
      await page.waitForSelector('.home');
      const t = await page.evaluate(() => ({
        answered: window.__kn.answeredAt,
        home: window.__kn.homeAt,
        script: performance.getEntriesByName(new URL('assets/index.js', location.href).href)[0]?.responseEnd,
      }));
      // From the host's answer to the state, and from the page script's arrival (its compiling
      // and running included), to the home screen in the document.
      figures.homeFirstRenderMs = Math.round((t.home - t.answered) * 10) / 10;
      figures.homeSinceScriptLoadedMs = Math.round((t.home - t.script) * 10) / 10;
      figures.homeSinceNavigationMs = Math.round(t.home);
      assert.equal(await text(page, '.node-card strong'), '洛杉矶 04');
      assert.equal(await text(page, '.node-card .flag'), '🇺🇸');
      assert.equal(await text(page, '.node-card .latency'), '83 ms');
      assert.match(await page.locator('.node-card .latency').getAttribute('class'), /fast/);
      assert.equal(await text(page, '.plan-line strong'), '剩余 19 天');
      assert.equal(await text(page, '.plan-line span'), '已用 29.1 GB / 200 GB');
      assert.equal(await page.getByRole('progressbar', { name: '流量用量' }).getAttribute('aria-valuenow'), '14.5');
      assert.equal(await page.locator('.plan-card.warn').count(), 0);
      assert.equal(await text(page, '.power h2'), '未连接');
      assert.equal(await text(page, '.power .muted'), '点击按钮开始');
      await page.getByRole('button', { name: '连接' }).click();
      assert.deepEqual(await lastSent(page), { type: 'connect' });
    } finally {
      await p.close();
    }
  });

  it('follows the connection, the problem line and its action', async () => {
    const p = await openPage(browser, server.origin, { view: home({ connection: 'Connected', actualNode: nodeAt(0).id }) });
    const { page } = p;
    try {
      await page.waitForSelector('.power.on');
      assert.equal(await text(page, '.power h2'), '已连接');
      assert.equal(await text(page, '.node-card strong'), '东京 01');
      await page.getByRole('button', { name: '断开连接' }).click();
      assert.deepEqual(await lastSent(page), { type: 'disconnect' });
      // An error while connected shows no problem line.
      await page.evaluate(() => window.__kn.push({ ...window.__kn.view, error: 'CONNECT_TIMEOUT' }));
      assert.equal(await page.locator('.problem').count(), 0);
      await page.evaluate(() => window.__kn.push({ ...window.__kn.view, connection: 'Disconnected', error: 'CONNECT_TIMEOUT' }));
      await page.waitForSelector('.problem');
      assert.equal(await text(page, '.problem span'), '这条线路暂时连不上');
      await page.screenshot({ path: outputPath('home-problem-light.png') });
      await page.getByRole('button', { name: '换个线路' }).click();
      await page.waitForSelector('dialog.sheet[open]');
      await page.keyboard.press('Escape');
      await page.waitForSelector('dialog.sheet', { state: 'detached' });
      await page.evaluate(() => window.__kn.push({ ...window.__kn.view, connection: 'RecoveryRequired', error: 'NETWORK_RECOVERY_REQUIRED' }));
      await page.waitForFunction(() => document.querySelector('.power h2')?.textContent === '网络需要修复');
      await page.getByRole('button', { name: '修复网络' }).click();
      assert.deepEqual(await lastSent(page), { type: 'repair' });
      // A failed connect shows no toast: its problem line says it instead.
      await page.evaluate(() => {
        window.__kn.fail = { connect: 'CONNECT_TIMEOUT' };
        window.__kn.push({ ...window.__kn.view, connection: 'Disconnected', error: null });
      });
      await page.getByRole('button', { name: '连接' }).click();
      await page.waitForSelector('.problem');
      assert.equal(await page.locator('.toast').count(), 0);
      await page.evaluate(() => window.__kn.push({ ...window.__kn.view, error: 'ACCOUNT_BANNED' }));
      await page.getByRole('button', { name: '上报问题' }).click();
      await page.waitForSelector('.report textarea');
    } finally {
      await p.close();
    }
  });

  it('shows the announcement, the renewal link, the warning and the update pill', async () => {
    const view = home({
      announcement: '今晚 23:00 维护\n约 30 分钟 ' + 'x'.repeat(200),
      pendingRenewal: true,
      selectedNode: 'gone',
      account: { ...home().account, expiresAt: new Date(NOW + 3 * 86_400_000).toISOString() },
      download: { status: 'ready', version: '0.3.0', received: 10, total: 10, error: null },
    });
    const p = await openPage(browser, server.origin, { view });
    const { page } = p;
    try {
      await page.waitForSelector('.home');
      assert.equal(await text(page, '.node-card strong'), '原线路已下线，请重新选择');
      assert.equal(await page.locator('.plan-card.warn').count(), 1);
      assert.equal(await page.locator('.plan-card .primary.small').innerText(), '续费');
      const box = await page.locator('.announcement').boundingBox();
      assert.ok(box.width <= 420 - 32 + 0.5, `announcement ${box.width} wide`);
      await page.screenshot({ path: outputPath('home-notices-light.png') });
      await page.getByRole('button', { name: '已经续费？点这里刷新' }).click();
      assert.deepEqual(await lastSent(page), { type: 'renewal-return' });
      await page.getByRole('button', { name: '新版本已下载 · 点击重启更新' }).click();
      assert.deepEqual(await lastSent(page), { type: 'install-update' });
      await page.getByRole('button', { name: '续费', exact: true }).click();
      assert.deepEqual(await lastSent(page), { type: 'open-link', link: 'renew' });
    } finally {
      await p.close();
    }
  });
});

describe('node sheet', () => {
  it('probes the first 64 compatible nodes, renders only what is in view and chooses a node', async () => {
    const view = home({ nodes: nodes(5000) });
    const p = await openPage(browser, server.origin, { view });
    const { page } = p;
    try {
      await page.waitForSelector('.home');
      const opened = await page.evaluate(async () => {
        const t0 = performance.now();
        document.querySelector('.node-card').click();
        await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
        return performance.now() - t0;
      });
      figures.nodeSheetOpenMs = Math.round(opened * 10) / 10;
      await page.waitForSelector('dialog.sheet[open] .node-row');
      const probe = (await sent(page)).find((c) => c.type === 'probe-nodes');
      const expected = nodes(5000).filter((n) => n.compatible).slice(0, 64).map((n) => n.id);
      assert.deepEqual(probe, { type: 'probe-nodes', nodeIds: expected });
      const rendered = await page.locator('.node-group .node-row').count();
      figures.nodeRowsRendered = rendered;
      assert.ok(rendered > 5 && rendered < 80, `${rendered} rows rendered`);
      assert.equal(await text(page, '.node-group h3'), '🇯🇵 日本');
      await page.screenshot({ path: outputPath('nodes-light.png') });
      // The end of the list renders when scrolled to.
      await page.evaluate(() => {
        const s = document.querySelector('dialog.sheet');
        s.scrollTop = s.scrollHeight;
      });
      await page.waitForSelector('text=Nowhere 5000');
      assert.ok((await page.locator('.node-group .node-row').count()) < 80);
      // Search by region name.
      await page.getByLabel('搜索线路').fill('新加坡');
      await page.waitForFunction(() => [...document.querySelectorAll('.node-group h3')].every((h) => h.textContent === '🇸🇬 新加坡'));
      await page.evaluate(() => { document.querySelector('dialog.sheet').scrollTop = 0; });
      const row = page.locator('.node-group .node-row:not([disabled])').first();
      const name = await row.locator('strong').innerText();
      assert.match(name, /^新加坡 /);
      await row.click();
      await page.waitForSelector('dialog.sheet', { state: 'detached' });
      const choice = await lastSent(page);
      assert.equal(choice.type, 'preferences');
      assert.deepEqual(Object.keys(choice.preferences).sort(), ['autoConnect', 'closeBehavior', 'launchAtLogin', 'mode', 'nodeId', 'theme']);
      assert.match(choice.preferences.nodeId, /^[0-9a-f]{64}$/);
    } finally {
      await p.close();
    }
  });

  it('shows probe states, unavailable nodes, the automatic choice, and no search for 12 nodes', async () => {
    const list = [
      nodeAt(0, { probe: 'testing', latency: null }),
      nodeAt(1, { probe: 'timeout', latency: null }),
      nodeAt(2, { latency: 199.6, probe: 'healthy' }),
      nodeAt(3, { latency: 650, probe: 'healthy' }),
      nodeAt(4, { compatible: false }),
      ...nodes(12).slice(5),
    ];
    const p = await openPage(browser, server.origin, { view: home({ nodes: list, selectedNode: list[2].id }) });
    const { page } = p;
    try {
      await page.locator('.node-card').click();
      await page.waitForSelector('dialog.sheet[open] .node-row');
      assert.equal(await page.locator('.search').count(), 0);
      const latency = (name) => page.locator('.node-group .node-row', { hasText: name }).locator('.latency');
      for (const [name, shown, cls] of [
        ['东京 01', '测速中', 'latency'],
        ['新加坡 02', '超时', 'latency'],
        ['香港 03', '200 ms', 'latency fast'],
        ['洛杉矶 04', '650 ms', 'latency slow'],
      ]) {
        assert.equal(await latency(name).innerText(), shown, name);
        assert.equal(await latency(name).getAttribute('class'), cls, name);
      }
      assert.match(await page.locator('.node-group .node-row.selected strong').innerText(), /^香港 03$/);
      assert.equal(await page.locator('.node-row[disabled]', { hasText: '台北 05' }).locator('small').innerText(), '暂不可用');
      await page.locator('.node-row.auto').click();
      await page.waitForSelector('dialog.sheet', { state: 'detached' });
      assert.equal((await lastSent(page)).preferences.nodeId, null);
      // With no compatible node nothing is probed; with no node at all the sheet says so.
      await page.evaluate(() => window.__kn.push({ ...window.__kn.view, nodes: [] }));
      const before = (await sent(page)).length;
      await page.locator('.node-card').click();
      await page.waitForSelector('.empty');
      assert.equal(await text(page, '.empty'), '暂时没有线路，稍后会自动刷新');
      assert.equal((await sent(page)).length, before);
      await page.getByRole('button', { name: '返回' }).click();
      await page.waitForSelector('dialog.sheet', { state: 'detached' });
    } finally {
      await p.close();
    }
  });
});

describe('settings', () => {
  it('sends whole preference records, runs the update and repair rows, and logs out', async () => {
    const p = await openPage(browser, server.origin, {
      view: home({ environment: 'test', download: { status: 'downloading', version: '0.3.0', received: 1, total: 3, error: null } }),
    });
    const { page } = p;
    try {
      await page.getByRole('button', { name: '设置' }).click();
      await page.waitForSelector('dialog.sheet[open]');
      assert.equal(await text(page, '.sheet header h2'), '设置');
      assert.equal(await text(page, '.version'), 'Kestrove Network 0.2.1 · 测试版');
      assert.match(await page.locator('.row', { hasText: '检查更新' }).innerText(), /正在下载 33%/);
      assert.equal(await page.getByRole('button', { name: '检查', exact: true }).isDisabled(), true);
      await page.screenshot({ path: outputPath('settings-light.png') });
      await page.getByRole('switch', { name: '开机自动启动' }).click();
      assert.deepEqual(await lastSent(page), { type: 'preferences', preferences: { ...home().preferences, launchAtLogin: true } });
      await page.getByRole('switch', { name: '全局代理' }).click();
      assert.deepEqual(await lastSent(page), { type: 'preferences', preferences: { ...home().preferences, mode: 'global' } });
      // A failed preference change shows its toast above the sheet.
      await page.evaluate(() => { window.__kn.fail = { preferences: 'STORAGE_FAILED' }; });
      await page.getByRole('switch', { name: '全局代理' }).click();
      await page.waitForSelector('dialog.sheet .toast');
      assert.equal(await toast(page), '无法安全保存数据，本次变更未提交');
      await page.getByRole('button', { name: '关闭提示' }).click();
      await page.evaluate(() => window.__kn.push({ ...window.__kn.view, download: { status: 'available', version: '0.3.0', received: 0, total: 0, error: null } }));
      await page.getByRole('button', { name: '下载', exact: true }).click();
      assert.deepEqual(await lastSent(page), { type: 'download-update' });
      await page.getByRole('button', { name: '修复', exact: true }).click();
      assert.deepEqual(await lastSent(page), { type: 'repair' });
      await page.getByRole('button', { name: '使用帮助' }).click();
      assert.deepEqual(await lastSent(page), { type: 'open-link', link: 'help' });
      await page.getByRole('button', { name: '退出登录' }).click();
      await page.waitForSelector('dialog.sheet', { state: 'detached' });
      assert.deepEqual(await lastSent(page), { type: 'logout' });
    } finally {
      await p.close();
    }
  });
});

describe('report', () => {
  it('sends the note, shows the sending, sent and failed states, and exports', async () => {
    const p = await openPage(browser, server.origin, { view: home() });
    const { page } = p;
    try {
      await page.getByRole('button', { name: '设置' }).click();
      await page.getByRole('button', { name: /上报问题/ }).click();
      await page.getByLabel('问题描述').fill('很慢');
      await page.getByRole('button', { name: '发送' }).click();
      assert.deepEqual(await lastSent(page), { type: 'report', note: '很慢' });
      await page.evaluate(() => window.__kn.push({ ...window.__kn.view, report: { status: 'sending', code: null } }));
      await page.waitForFunction(() => document.querySelector('.report .primary')?.textContent === '正在检查网络并上传…');
      assert.equal(await page.getByLabel('问题描述').isDisabled(), true);
      await page.evaluate(() => window.__kn.push({ ...window.__kn.view, report: { status: 'failed', code: null } }));
      await page.waitForSelector('.report .warn');
      assert.match(await text(page, '.report .warn'), /^发送失败。可以导出诊断文件发给客服：/);
      await page.getByRole('button', { name: '导出', exact: true }).click();
      assert.deepEqual(await lastSent(page), { type: 'diagnostics' });
      // A failed report shows no toast: the panel says it.
      await page.evaluate(() => { window.__kn.fail = { report: 'CONTROL_UNAVAILABLE' }; });
      await page.getByRole('button', { name: '发送' }).click();
      await page.waitForTimeout(100);
      assert.equal(await page.locator('.toast').count(), 0);
      await page.evaluate(() => window.__kn.push({ ...window.__kn.view, report: { status: 'sent', code: '482913' } }));
      await page.waitForSelector('.report.sent');
      assert.equal(await page.getByLabel('问题编号').innerText(), '482913');
      await page.screenshot({ path: outputPath('report-sent-light.png') });
      await p.context.grantPermissions(['clipboard-read', 'clipboard-write']);
      await page.getByRole('button', { name: '复制编号' }).click();
      await page.waitForSelector('text=已复制');
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), '482913');
    } finally {
      await p.close();
    }
  });

  it('once a code is shown, a new report can be written and sent, and exported when it fails', async () => {
    const p = await openPage(browser, server.origin, { view: home({ report: { status: 'sent', code: '482913' } }) });
    const { page } = p;
    try {
      await page.getByRole('button', { name: '设置' }).click();
      // A report under way or done opens the panel at once.
      await page.waitForSelector('.report.sent');
      assert.equal(await page.getByLabel('问题编号').innerText(), '482913');
      await page.getByRole('button', { name: '上报问题', exact: true }).click();
      await page.waitForSelector('.report textarea');
      assert.equal(await page.getByLabel('问题描述').inputValue(), '');
      assert.equal(await page.locator('.report.sent').count(), 0);
      // The published state still says "sent" until the new report is sent: the form stays.
      await page.evaluate(() => window.__kn.push({ ...window.__kn.view }));
      assert.equal(await page.locator('.report textarea').count(), 1);
      await page.getByLabel('问题描述').fill('又断了');
      await page.evaluate(() => { window.__kn.hold = { report: true }; });
      await page.getByRole('button', { name: '发送' }).click();
      assert.deepEqual(await lastSent(page), { type: 'report', note: '又断了' });
      await page.evaluate(() => window.__kn.push({ ...window.__kn.view, report: { status: 'sending', code: null } }));
      await page.waitForFunction(() => document.querySelector('.report .primary')?.textContent === '正在检查网络并上传…');
      await page.evaluate(() => {
        window.__kn.view = { ...window.__kn.view, report: { status: 'sent', code: '735162' } };
        window.__kn.release('report');
      });
      await page.waitForSelector('.report.sent');
      assert.equal(await page.getByLabel('问题编号').innerText(), '735162');
      // A new report that fails offers the export.
      await page.getByRole('button', { name: '上报问题', exact: true }).click();
      await page.evaluate(() => {
        window.__kn.hold = {};
        window.__kn.view = { ...window.__kn.view, report: { status: 'failed', code: null } };
        window.__kn.fail = { report: 'CONTROL_UNAVAILABLE' };
      });
      await page.getByRole('button', { name: '发送' }).click();
      await page.waitForSelector('.report .warn');
      await page.getByRole('button', { name: '导出', exact: true }).click();
      assert.deepEqual(await lastSent(page), { type: 'diagnostics' });
    } finally {
      await p.close();
    }
    // Without a report service, the way past a shown code is the export.
    const q = await openPage(browser, server.origin, { view: home({ reportAvailable: false, report: { status: 'sent', code: '482913' } }) });
    try {
      await q.page.getByRole('button', { name: '设置' }).click();
      await q.page.getByRole('button', { name: '上报问题', exact: true }).click();
      await q.page.getByRole('button', { name: '导出诊断文件' }).click();
      assert.deepEqual(await lastSent(q.page), { type: 'diagnostics' });
    } finally {
      await q.close();
    }
  });

  it('without a report service offers the export, and opens expanded when a report is under way', async () => {
    const p = await openPage(browser, server.origin, { view: home({ reportAvailable: false, report: { status: 'failed', code: null } }) });
    const { page } = p;
    try {
      await page.getByRole('button', { name: '设置' }).click();
      await page.waitForSelector('.report');
      assert.equal(await text(page, '.report .muted'), '导出诊断文件后发给客服');
      await page.getByRole('button', { name: '导出诊断文件' }).click();
      assert.deepEqual(await lastSent(page), { type: 'diagnostics' });
    } finally {
      await p.close();
    }
  });
});

describe('focus', () => {
  const PURPLE = 'rgb(120, 100, 215)';
  const AMBER = 'rgb(183, 121, 31)';
  const focused = (page) => page.evaluate(() => {
    const a = document.activeElement;
    const style = getComputedStyle(a);
    return { name: a.getAttribute('aria-label') ?? a.textContent, outline: style.outlineStyle, border: style.borderTopColor };
  });

  it('a mouse click leaves no ring, on buttons and fields alike; the keyboard gets one', async () => {
    const p = await openPage(browser, server.origin, { view: home() });
    const { page } = p;
    try {
      await page.waitForSelector('.home');
      // Each step is a click with the mouse; what has the focus after it shows no ring.
      const clicks = [
        ['the power button', () => page.locator('.power-button').click()],
        ['the node card', () => page.locator('.node-card').click()],
        ['a node', () => page.getByRole('button', { name: /东京 01/ }).click()],
        ['the settings button', () => page.getByRole('button', { name: '设置' }).click()],
        ['a switch', () => page.getByRole('switch', { name: '全局代理' }).click()],
        ['the report row', () => page.getByRole('button', { name: /上报问题/ }).click()],
        ['the note', () => page.getByLabel('问题描述').click()],
        ['the back button', () => page.getByRole('button', { name: '返回' }).click()],
      ];
      for (const [name, click] of clicks) {
        await click();
        const f = await focused(page);
        assert.equal(f.outline, 'none', `a ring after a click on ${name} (${f.name})`);
      }
      await page.getByRole('button', { name: '设置' }).click();
      await page.getByRole('button', { name: /上报问题/ }).click();
      await page.getByLabel('问题描述').click();
      assert.equal((await focused(page)).border, PURPLE, 'a focused note shows its focus by its border');
      await page.keyboard.press('Tab');
      const f = await focused(page);
      assert.equal(f.name, '发送');
      assert.equal(f.outline, 'solid', 'keyboard focus shows the ring');
    } finally {
      await p.close();
    }
  });

  it('an invalid login field is purple while focused and amber once it is not', async () => {
    const p = await openPage(browser, server.origin, { view: loggedOut() });
    const { page } = p;
    try {
      await page.waitForSelector('.login');
      const border = (label) => page.getByLabel(label).evaluate((f) => getComputedStyle(f).borderTopColor);
      await page.locator('button[type=submit]').click();
      assert.equal(await page.getByLabel('邮箱').getAttribute('aria-invalid'), 'true');
      assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('name')), 'email');
      assert.equal(await border('邮箱'), PURPLE);
      await page.getByLabel('密码').click();
      assert.equal(await border('邮箱'), AMBER);
      assert.equal(await border('密码'), PURPLE);
    } finally {
      await p.close();
    }
  });

  it('no control carries a tooltip that its state can leave behind', async () => {
    // The window shell keeps a shown tooltip while the page changes under it, so a control whose
    // label follows the state has none; the fixed icon buttons keep theirs.
    const p = await openPage(browser, server.origin, { view: home() });
    const { page } = p;
    try {
      for (const connection of ['Disconnected', 'Connecting', 'Connected', 'Disconnecting', 'RecoveryRequired']) {
        await page.evaluate((c) => window.__kn.push({ ...window.__kn.view, connection: c }), connection);
        await page.waitForFunction((c) => document.querySelector('.power-button') && window.__kn.view.connection === c, connection);
        const titles = await page.locator('[title]').evaluateAll((all) => all.map((e) => e.getAttribute('title')));
        assert.deepEqual(titles, ['设置'], connection);
      }
    } finally {
      await p.close();
    }
  });
});

describe('palettes and layout', () => {
  const background = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  for (const [theme, scheme, expected] of [
    ['light', 'dark', 'rgb(247, 248, 251)'],
    ['dark', 'light', 'rgb(19, 21, 30)'],
    ['system', 'light', 'rgb(247, 248, 251)'],
    ['system', 'dark', 'rgb(19, 21, 30)'],
  ]) {
    it(`theme ${theme} under a ${scheme} system`, async () => {
      const view = home({ preferences: { ...home().preferences, theme } });
      const p = await openPage(browser, server.origin, { view, colorScheme: scheme });
      try {
        await p.page.waitForSelector('.home');
        assert.equal(await p.page.evaluate(() => document.documentElement.dataset.theme), theme);
        assert.equal(await background(p.page), expected);
      } finally {
        await p.close();
      }
    });
  }

  it('switches the system palette without any command', async () => {
    const p = await openPage(browser, server.origin, { view: home({ preferences: { ...home().preferences, theme: 'system' } }) });
    try {
      await p.page.waitForSelector('.home');
      const count = (await sent(p.page)).length;
      await p.page.emulateMedia({ colorScheme: 'dark' });
      assert.equal(await background(p.page), 'rgb(19, 21, 30)');
      await p.page.emulateMedia({ colorScheme: 'light' });
      assert.equal(await background(p.page), 'rgb(247, 248, 251)');
      assert.equal((await sent(p.page)).length, count);
    } finally {
      await p.close();
    }
  });

  const LONG_PLAN = '尊享不限速年付套餐（含专线加速，最多五台设备同时在线）';
  for (const width of [360, 420]) {
    it(`at ${width} px a long plan name wraps beside a one-line renew button, warned or not`, async () => {
      for (const expiresAt of [new Date(NOW + 19 * 86_400_000).toISOString(), new Date(NOW + 86_400_000).toISOString()]) {
        const view = home({ account: { ...home().account, planName: LONG_PLAN, expiresAt } });
        const p = await openPage(browser, server.origin, { view, viewport: { width, height: 700 } });
        try {
          await p.page.waitForSelector('.plan-card');
          const renew = await p.page.getByRole('button', { name: '续费' }).evaluate((b) => {
            const line = parseFloat(getComputedStyle(b).lineHeight) || parseFloat(getComputedStyle(b).fontSize) * 1.5;
            const range = document.createRange();
            range.selectNodeContents(b);
            return { lines: range.getClientRects().length, height: range.getBoundingClientRect().height, line };
          });
          assert.equal(renew.lines, 1, JSON.stringify(renew));
          const card = await p.page.locator('.plan-card').boundingBox();
          const small = await p.page.locator('.plan-line small').boundingBox();
          assert.ok(small.x + small.width <= card.x + card.width, 'the plan name stays in its card');
        } finally {
          await p.close();
        }
      }
    });
  }

  it('a brand of one long word stays inside the login column', async () => {
    const p = await openPage(browser, server.origin, { view: loggedOut({ brand: 'Kestrove'.repeat(12) }), viewport: { width: 360, height: 700 } });
    try {
      await p.page.waitForSelector('.login');
      const fits = await p.page.evaluate(() => {
        const h = document.querySelector('.login h1').getBoundingClientRect();
        const col = document.querySelector('.login').getBoundingClientRect();
        return { inside: h.left >= col.left && h.right <= col.right, scroll: document.documentElement.scrollWidth <= innerWidth };
      });
      assert.deepEqual(fits, { inside: true, scroll: true });
    } finally {
      await p.close();
    }
  });

  it('an empty announcement shows no bar; a real one keeps its line breaks', async () => {
    const p = await openPage(browser, server.origin, { view: home({ announcement: '' }) });
    try {
      await p.page.waitForSelector('.home');
      assert.equal(await p.page.locator('.announcement').count(), 0);
      await p.page.evaluate((v) => window.__kn.push(v), home({ announcement: '第一行\n第二行' }));
      await p.page.waitForSelector('.announcement');
      assert.equal(await text(p.page, '.announcement'), '第一行\n第二行');
    } finally {
      await p.close();
    }
  });

  for (const [width, column] of [[360, 328], [420, 388], [800, 480]]) {
    it(`a ${width} wide window holds a ${column} column`, async () => {
      const p = await openPage(browser, server.origin, { view: home({ brand: 'Kestrove Network '.repeat(8) }), viewport: { width, height: 700 } });
      try {
        await p.page.waitForSelector('.home');
        const box = await p.page.locator('.app').boundingBox();
        assert.equal(Math.round(box.width - 32), column === 480 ? 448 : column);
        const brand = await p.page.locator('.brand-name').evaluate((e) => ({ one: e.scrollHeight <= 30, cut: e.scrollWidth > e.clientWidth }));
        assert.deepEqual(brand, { one: true, cut: true });
      } finally {
        await p.close();
      }
    });
  }
});

describe('security', () => {
  it('the page loads nothing from another origin and breaks no policy rule', async () => {
    const p = await openPage(browser, server.origin, { view: home({ nodes: nodes(200) }) });
    const { page } = p;
    try {
      await page.waitForSelector('.home');
      await page.locator('.node-card').click();
      await page.waitForSelector('.node-row');
      await page.keyboard.press('Escape');
      await page.getByRole('button', { name: '设置' }).click();
      await page.waitForSelector('dialog.sheet[open]');
      const outside = p.requests.filter((u) => !u.startsWith(server.origin + '/'));
      assert.deepEqual(outside, []);
      assert.deepEqual(await page.evaluate(() => window.__kn.violations), []);
      // The policy itself refuses a foreign script and an inline one.
      const refused = await page.evaluate(async () => {
        const s = document.createElement('script');
        s.textContent = 'window.__inline = true';
        document.head.appendChild(s);
        const r = document.createElement('script');
        r.src = 'https://example.invalid/x.js';
        document.head.appendChild(r);
        await new Promise((res) => setTimeout(res, 100));
        return { inline: window.__inline === true, violations: window.__kn.violations.length };
      });
      assert.equal(refused.inline, false);
      assert.ok(refused.violations >= 2);
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });

  it('inside the desktop program the page talks through the window shell runtime', async () => {
    const context = await browser.newContext({ viewport: { width: 420, height: 720 } });
    const page = await context.newPage();
    try {
      // The window shell's marker; the runtime's calls and its wait for events are requests to
      // the page's own origin, answered here as the program answers them.
      await page.addInitScript(() => {
        window.webkit = { messageHandlers: { external: { postMessage() {} } } };
      });
      const posted = [];
      await page.route('**/kestrove/runtime', (route) => {
        const request = route.request();
        posted.push({ method: request.method(), call: JSON.parse(request.postData()) });
        route.fulfill({ contentType: 'application/json', body: JSON.stringify({ ok: true, state: home({ brand: 'Shell Brand' }) }) });
      });
      const waiting = [];
      let arrived = () => undefined;
      await page.route('**/kestrove/events', (route) => {
        waiting.push(route);
        arrived();
      });
      await page.goto(server.origin + '/');
      await page.waitForSelector('.home');
      assert.equal(await text(page, '.brand-name'), 'Shell Brand');
      assert.equal(posted[0].method, 'POST');
      assert.equal(posted[0].call.object, 0);
      assert.equal(posted[0].call.method, 0);
      assert.deepEqual(posted[0].call.args.args, [{ type: 'state' }]);
      assert.equal(posted[0].call.args.methodName, 'kestrove.Bridge.Command');
      // The program answers the waiting request with its events; the runtime asks again at once.
      const next = () => (waiting.length > 0 ? Promise.resolve() : new Promise((resolve) => (arrived = resolve)));
      await next();
      const first = waiting.shift();
      await first.fulfill({
        contentType: 'application/json',
        body: JSON.stringify([{ name: 'kestrove:state', datum: home({ brand: 'Pushed Brand' }) }]),
      });
      await page.waitForFunction(() => document.querySelector('.brand-name')?.textContent === 'Pushed Brand');
      await next();
      // A failed wait is tried again.
      await waiting.shift().fulfill({ status: 500, body: '' });
      await next();
      await waiting.shift().fulfill({
        contentType: 'application/json',
        body: JSON.stringify([{ name: 'kestrove:state', datum: home({ brand: 'Pushed Again' }) }]),
      });
      await page.waitForFunction(() => document.querySelector('.brand-name')?.textContent === 'Pushed Again');
      // A refused call rejects with the answer's text.
      await page.route('**/kestrove/runtime', (route) => route.fulfill({ status: 403, contentType: 'text/plain', body: 'Forbidden\n' }));
      assert.equal(
        await page.evaluate(() => window.kestroveShell.call('kestrove.Bridge.Command', [{ type: 'state' }]).then(() => 'passed', (e) => e.message)),
        'Forbidden',
      );
    } finally {
      await context.close();
    }
  });
});

describe('screenshots', () => {
  for (const scheme of ['light', 'dark']) {
    it(`main screens in ${scheme}`, async () => {
      const shots = [
        ['login', loggedOut(), null],
        ['home', home({ connection: 'Connected', actualNode: nodeAt(1).id, selectedNode: null, nodes: nodes(40) }), null],
        ['home-connecting', home({ connection: 'Connecting', helperReady: false }), null],
        ['nodes', home({ nodes: nodes(40), selectedNode: nodeAt(2).id }), '.node-card'],
        ['settings', home({ preferences: { ...home().preferences, mode: 'global', theme: 'system' } }), 'button[aria-label="设置"]'],
      ];
      for (const [name, view, open] of shots) {
        const themed = { ...view, preferences: { ...view.preferences, theme: scheme } };
        const p = await openPage(browser, server.origin, { view: themed, colorScheme: scheme });
        try {
          await p.page.waitForSelector(view.loggedIn ? '.home' : '.login');
          if (open) {
            await p.page.locator(open).click();
            await p.page.waitForSelector('dialog.sheet[open]');
          }
          await p.page.evaluate(() => document.fonts.ready);
          await p.page.screenshot({ path: outputPath(`${name}-${scheme}.png`) });
          // What the picture shows: the scheme's own palette, every glyph drawn from a font
          // that has it, nothing running out of the window sideways, and every icon an outline
          // cut from its text colour (no SVG: its engine alone costs the web view a megabyte).
          const shown = await p.page.evaluate(() => {
            const outside = [];
            for (const e of document.querySelectorAll('body *')) {
              const r = e.getBoundingClientRect();
              if (r.width > 0 && (r.left < -0.5 || r.right > innerWidth + 0.5)) outside.push(e.className || e.tagName);
            }
            return {
              background: getComputedStyle(document.body).backgroundColor,
              scroll: document.documentElement.scrollWidth <= innerWidth,
              outside,
              fonts: document.fonts.check('16px sans-serif', '网络线路设置'),
              svg: document.querySelectorAll('svg').length,
              icons: [...document.querySelectorAll('.icon')].map((e) => {
                const style = getComputedStyle(e);
                return style.clipPath.startsWith('path(') && style.backgroundColor === style.color && e.getBoundingClientRect().width > 0;
              }).every(Boolean),
            };
          });
          assert.deepEqual(shown, {
            background: scheme === 'dark' ? 'rgb(19, 21, 30)' : 'rgb(247, 248, 251)',
            scroll: true,
            outside: [],
            fonts: true,
            svg: 0,
            icons: true,
          }, `${name}-${scheme}`);
        } finally {
          await p.close();
        }
      }
    });
  }
});
