// Drives a browser of Debian's against the built jukebox listening on port 80
// of this network namespace: the page (which arrives compressed), a change of
// song, Pause and Play, each checked on the page, in the program's console and
// in the samples the program's audio device writes to a file. Chromium and Firefox ESR are driven
// over WebDriver BiDi, WebKitGTK's MiniBrowser over classic WebDriver on a
// virtual display.
//
// Usage: node browser-test.mjs BROWSER FOLDER
// BROWSER is chromium, firefox or webkit; FOLDER holds the program (tolvane)
// and its mp3/ folder of noisy songs.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import puppeteer from 'puppeteer-core';

const [browserName, folder] = process.argv.slice(2);
const puppeteerBrowsers = {
  chromium: {
    browser: 'chrome',
    executablePath: '/usr/bin/chromium',
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  },
  firefox: { browser: 'firefox', executablePath: '/usr/bin/firefox-esr', args: [] },
};
const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const songs = ['Café', '日本', "Rock 'n' Roll"];
const chosen = "Rock 'n' Roll";
const pageUrl = 'http://127.0.0.1/';
const audioFile = path.join(folder, 'audio.raw');
const screenshots = process.env.TOLVANE_SCREENSHOTS;

// Bytes that the audio device may already have mixed when a pause arrives.
const mixedAheadSeconds = 0.3;

async function waitFor(what, predicate, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

// The program's standard output, line by line.
class Console {
  constructor(stream) {
    this.lines = [];
    let pending = '';
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      pending += chunk;
      const parts = pending.split('\r\n');
      pending = parts.pop();
      this.lines.push(...parts);
    });
  }

  async waitForLine(line) {
    await waitFor(`the console line ${line}`, () => this.lines.includes(line));
  }

  // The lines the page's commands logged, in order.
  commands() {
    return this.lines.filter((line) => /^(Play\(\)|Pause\(\)|NewSong\()/.test(line));
  }
}

// The samples the disk audio driver has written so far. Silence is all zero
// bytes in the signed sample formats the mixer uses.
class AudioFile {
  size() {
    return fs.existsSync(audioFile) ? fs.statSync(audioFile).size : 0;
  }

  bytesFrom(offset) {
    const bytes = fs.existsSync(audioFile) ? fs.readFileSync(audioFile) : Buffer.alloc(0);
    return bytes.subarray(Math.min(offset, bytes.length));
  }

  // The share of non-zero bytes written since offset (0 when none were).
  loudness(offset) {
    const bytes = this.bytesFrom(offset);
    if (bytes.length === 0) return 0;
    let nonZero = 0;
    for (const byte of bytes) if (byte !== 0) nonZero++;
    return nonZero / bytes.length;
  }

  lastNonZero(offset) {
    const bytes = this.bytesFrom(offset);
    for (let i = bytes.length - 1; i >= 0; i--) if (bytes[i] !== 0) return i;
    return -1;
  }

  // Bytes per second, measured over a while.
  async rate(seconds = 1) {
    const start = this.size();
    const began = Date.now();
    await sleep(seconds * 1000);
    return ((this.size() - start) * 1000) / (Date.now() - began);
  }

  async waitForSound(offset) {
    // A noisy song gives mostly non-zero bytes; a few buffers are enough.
    await waitFor('sound in the audio file',
      () => this.size() - offset > 32768 && this.loudness(offset) > 0.5);
  }
}

let step = 0;
// Runs one step; a step may return the figures it measured.
async function check(name, body) {
  const figures = await body();
  console.log(`ok ${++step} - ${name}${figures ? ` (${figures})` : ''}`);
}

// A page in Chromium or Firefox, through puppeteer.
class PuppeteerPage {
  static async launch(name) {
    const browser = await puppeteer.launch({
      ...puppeteerBrowsers[name],
      protocol: 'webDriverBiDi',
      headless: true,
    });
    const page = new PuppeteerPage(browser, await browser.newPage());
    page.page.on('console', (message) => page.console.push(message.text()));
    return page;
  }

  constructor(browser, page) {
    this.browser = browser;
    this.page = page;
    this.console = [];
  }

  goto(url) {
    return this.page.goto(url);
  }

  evaluate(fn, ...args) {
    return this.page.evaluate(fn, ...args);
  }

  // The submit button whose caption is exactly name.
  async button(name) {
    for (const input of await this.page.$$('input[type=submit]')) {
      if ((await input.evaluate((element) => element.value)) === name) return input;
      await input.dispose();
    }
    throw new Error(`no button ${name}`);
  }

  async isButtonVisible(name) {
    const input = await this.button(name);
    const visible = await input.isVisible();
    await input.dispose();
    return visible;
  }

  // Every button posts its form, and the answer is the page again.
  async click(name) {
    const input = await this.button(name);
    await Promise.all([this.page.waitForNavigation({ waitUntil: 'load' }), input.click()]);
    await input.dispose();
  }

  screenshot(file) {
    return this.page.screenshot({ path: file });
  }

  consoleMessages() {
    return this.console;
  }

  async close() {
    await this.browser.close();
  }
}

// A page in WebKitGTK's MiniBrowser, through WebKitWebDriver (classic
// WebDriver over HTTP) on a virtual display of its own.
class WebDriverPage {
  static async launch() {
    const page = new WebDriverPage();
    try {
      await page.start();
    } catch (error) {
      await page.close();
      throw error;
    }
    return page;
  }

  async start() {
    this.display = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp'], {
      stdio: ['ignore', 'ignore', 'inherit', 'pipe'],
    });
    const displayEnded = new Promise((resolve) => this.display.on('exit', resolve));
    let number = '';
    for await (const chunk of this.display.stdio[3]) {
      number += chunk;
      if (number.includes('\n')) break;
    }
    if (!number.trim()) throw new Error(`Xvfb ended with ${await displayEnded}`);
    // The driver listens on loopback of this private network namespace.
    const port = 4444;
    this.base = `http://127.0.0.1:${port}`;
    this.driver = spawn('WebKitWebDriver', [`--port=${port}`], {
      env: { ...process.env, DISPLAY: `:${number.trim()}`, NO_AT_BRIDGE: '1' },
      stdio: ['ignore', 'inherit', 'inherit'],
    });
    await waitFor('WebKitWebDriver to listen', async () => {
      try {
        return (await fetch(`${this.base}/status`)).ok;
      } catch {
        return false;
      }
    });
    const session = await this.command('POST', '/session', {
      capabilities: {
        alwaysMatch: { 'webkitgtk:browserOptions': { binary: miniBrowser, args: ['--automation'] } },
      },
    });
    this.session = `/session/${session.sessionId}`;
  }

  // One WebDriver command; its value, or the WebDriver error it gave.
  async command(method, route, body) {
    const answer = await fetch(`${this.base}${route}`, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(60000),
    });
    const { value } = await answer.json();
    if (!answer.ok) throw new Error(`${method} ${route}: ${value.error}: ${value.message}`);
    return value;
  }

  goto(url) {
    return this.command('POST', `${this.session}/url`, { url });
  }

  evaluate(fn, ...args) {
    return this.command('POST', `${this.session}/execute/sync`, {
      script: `return (${fn}).apply(null, arguments);`,
      args,
    });
  }

  // The WebDriver id of the submit button whose caption is exactly name.
  async button(name) {
    const inputs = await this.command('POST', `${this.session}/elements`, {
      using: 'css selector',
      value: 'input[type=submit]',
    });
    for (const input of inputs.map((reference) => Object.values(reference)[0])) {
      const value = await this.command('GET', `${this.session}/element/${input}/property/value`);
      if (value === name) return input;
    }
    throw new Error(`no button ${name}`);
  }

  async isButtonVisible(name) {
    return this.command('GET', `${this.session}/element/${await this.button(name)}/displayed`);
  }

  // The click starts the post; the page that answers it is a new document,
  // which does not carry the mark that the old one was given.
  async click(name) {
    const input = await this.button(name);
    await this.evaluate(() => { document.documentElement.dataset.before = 'click'; });
    await this.command('POST', `${this.session}/element/${input}/click`, {});
    await waitFor('the page that answers the click', async () => {
      try {
        return await this.evaluate(() => document.readyState === 'complete' &&
          document.documentElement.dataset.before === undefined);
      } catch {
        return false;  // the old document went while the script ran
      }
    });
  }

  async screenshot(file) {
    const png = await this.command('GET', `${this.session}/screenshot`);
    fs.writeFileSync(file, Buffer.from(png, 'base64'));
  }

  // Classic WebDriver does not pass the page's console on.
  consoleMessages() {
    return null;
  }

  async close() {
    if (this.session) await this.command('DELETE', this.session).catch(() => {});
    for (const child of [this.driver, this.display]) {
      if (!child || child.exitCode !== null) continue;
      const ended = new Promise((resolve) => child.on('exit', resolve));
      child.kill('SIGTERM');
      await ended;
    }
  }
}

async function submitValues(page) {
  return page.evaluate(() =>
    [...document.querySelectorAll('input[type=submit]')].map((input) => input.value));
}

async function textOf(page, selector) {
  return page.evaluate((css) => document.querySelector(css).textContent, selector);
}

async function count(page, selector) {
  return page.evaluate((css) => document.querySelectorAll(css).length, selector);
}

async function shoot(page, name) {
  if (screenshots) await page.screenshot(path.join(screenshots, `${browserName}-${name}.png`));
}

const program = spawn(path.join(folder, 'tolvane'), [], {
  cwd: folder,
  env: { ...process.env, SDL_AUDIODRIVER: 'disk', SDL_DISKAUDIOFILE: audioFile },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const programConsole = new Console(program.stdout);
const programEnded = new Promise((resolve) => program.on('exit', resolve));
let page;
try {
  await Promise.race([
    programConsole.waitForLine('Socket.Listen()'),
    programEnded.then((code) => {
      throw new Error(`the program ended with ${code}: ${programConsole.lines.join(' | ')}`);
    }),
  ]);
  page = browserName === 'webkit'
    ? await WebDriverPage.launch()
    : await PuppeteerPage.launch(browserName);
  const audio = new AudioFile();

  await check('the page shows the title, Play, Pause and every song name whole', async () => {
    await page.goto(pageUrl);
    await shoot(page, '1-start');
    assert.equal(await page.evaluate(() => document.title), 'Tolvane');
    assert.equal(await count(page, 'h2'), 0);
    assert.equal(await textOf(page, 'h3'), 'Tracklist');
    const values = await submitValues(page);
    assert.deepEqual(values.slice(0, 2), ['Play', 'Pause']);
    assert.deepEqual(values.slice(2).sort(), [...songs].sort());
    for (const name of songs) {
      assert.ok(await page.isButtonVisible(name), name);
    }
  });

  // The browser offers gzip and the page arrives as gzip, decoded whole (the
  // check before found every line's content in place).
  await check('the page arrives compressed', async () => {
    const sizes = await page.evaluate(() => {
      const [entry] = performance.getEntriesByType('navigation');
      return { encoded: entry.encodedBodySize, decoded: entry.decodedBodySize };
    });
    assert.ok(sizes.encoded > 0 && sizes.encoded < sizes.decoded / 2,
      `${sizes.encoded} bytes on the wire for ${sizes.decoded} of the page`);
    return `${sizes.encoded} bytes on the wire for ${sizes.decoded}`;
  });

  const silentUntil = audio.size();
  await check('nothing sounds before a song is chosen', async () => {
    assert.equal(audio.loudness(0), 0);
    return `${silentUntil} silent bytes`;
  });

  await check('a click on a song names it, logs it and plays it', async () => {
    await page.click(chosen);
    await shoot(page, '2-song');
    assert.equal(await textOf(page, 'h2'), `Currently Playing: ${chosen}`);
    assert.deepEqual((await submitValues(page)).slice(2).sort(), [...songs].sort());
    await programConsole.waitForLine(`NewSong( '${chosen}' )`);
    await audio.waitForSound(silentUntil);
  });

  const bytesPerSecond = await audio.rate();
  await check('the audio device writes samples steadily while the song plays', async () => {
    assert.ok(bytesPerSecond > 1000, `${bytesPerSecond} bytes per second`);
    const loudness = audio.loudness(Math.floor(audio.size() - bytesPerSecond / 2));
    assert.ok(loudness > 0.5, `only ${loudness} of the bytes are not zero`);
    return `${Math.round(bytesPerSecond)} bytes per second, ${loudness.toFixed(3)} non-zero`;
  });

  await check('Pause logs Pause() and silences every sample from then on', async () => {
    await page.click('Pause');
    await programConsole.waitForLine('Pause()');
    const pausedAt = audio.size();
    await shoot(page, '3-paused');
    assert.equal(await textOf(page, 'h2'), `Currently Playing: ${chosen}`);
    // The output goes on while paused: wait for a second of it, however slow.
    await waitFor('a second of output after the pause',
      () => audio.size() - pausedAt > bytesPerSecond, 30000);
    const written = audio.size() - pausedAt;
    const lastSound = audio.lastNonZero(pausedAt);
    assert.ok(lastSound < bytesPerSecond * mixedAheadSeconds,
      `sound ${lastSound} bytes after the pause`);
    return `last sound ${lastSound + 1} bytes after the pause, then ${written - lastSound - 1} silent`;
  });

  await check('Play logs Play() and the song sounds again', async () => {
    const resumedFrom = audio.size();
    await page.click('Play');
    await programConsole.waitForLine('Play()');
    assert.equal(await textOf(page, 'h2'), `Currently Playing: ${chosen}`);
    await audio.waitForSound(resumedFrom);
  });

  await check('the console logged exactly the three commands, in order', async () => {
    assert.deepEqual(programConsole.commands(), [`NewSong( '${chosen}' )`, 'Pause()', 'Play()']);
    const browserConsole = page.consoleMessages();
    if (browserConsole) assert.deepEqual(browserConsole, []);
  });
  console.log(`${step} passed, 0 failed`);
} finally {
  await page?.close();
  program.kill('SIGTERM');
  await programEnded;
}
