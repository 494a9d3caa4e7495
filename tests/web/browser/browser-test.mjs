// Drives a browser of Debian's (Chromium or Firefox ESR, both over WebDriver
// BiDi) against the built jukebox listening on port 80 of this network
// namespace: the page, a change of song, Pause and Play, each checked on the
// page, in the program's console and in the samples the program's audio device
// writes to a file.
//
// Usage: node browser-test.mjs BROWSER FOLDER
// BROWSER is chromium or firefox; FOLDER holds the program (tolvane) and its
// mp3/ folder of noisy songs.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import puppeteer from 'puppeteer-core';

const [browserName, folder] = process.argv.slice(2);
const browsers = {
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
    const value = predicate();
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

async function submitValues(page) {
  return page.$$eval('input[type=submit]', (inputs) => inputs.map((input) => input.value));
}

// The submit button whose caption is exactly name.
async function button(page, name) {
  for (const input of await page.$$('input[type=submit]')) {
    if ((await input.evaluate((element) => element.value)) === name) return input;
    await input.dispose();
  }
  throw new Error(`no button ${name}`);
}

// Every button posts its form, and the answer is the page again.
async function clickButton(page, name) {
  const input = await button(page, name);
  await Promise.all([page.waitForNavigation({ waitUntil: 'load' }), input.click()]);
  await input.dispose();
}

async function textOf(page, selector) {
  return page.$eval(selector, (element) => element.textContent);
}

async function shoot(page, name) {
  if (screenshots) await page.screenshot({ path: path.join(screenshots, `${name}.png`) });
}

const program = spawn(path.join(folder, 'tolvane'), [], {
  cwd: folder,
  env: { ...process.env, SDL_AUDIODRIVER: 'disk', SDL_DISKAUDIOFILE: audioFile },
  stdio: ['ignore', 'pipe', 'inherit'],
});
const programConsole = new Console(program.stdout);
const programEnded = new Promise((resolve) => program.on('exit', resolve));
let browser;
try {
  await Promise.race([
    programConsole.waitForLine('Socket.Listen()'),
    programEnded.then((code) => {
      throw new Error(`the program ended with ${code}: ${programConsole.lines.join(' | ')}`);
    }),
  ]);
  browser = await puppeteer.launch({
    ...browsers[browserName],
    protocol: 'webDriverBiDi',
    headless: true,
  });
  const page = await browser.newPage();
  const browserConsole = [];
  page.on('console', (message) => browserConsole.push(message.text()));
  const audio = new AudioFile();

  await check('the page shows the title, Play, Pause and every song name whole', async () => {
    await page.goto(pageUrl);
    await shoot(page, '1-start');
    assert.equal(await page.title(), 'Tolvane');
    assert.equal((await page.$$('h2')).length, 0);
    assert.equal(await textOf(page, 'h3'), 'Tracklist');
    const values = await submitValues(page);
    assert.deepEqual(values.slice(0, 2), ['Play', 'Pause']);
    assert.deepEqual(values.slice(2).sort(), [...songs].sort());
    for (const name of songs) {
      assert.ok(await (await button(page, name)).isVisible(), name);
    }
  });

  const silentUntil = audio.size();
  await check('nothing sounds before a song is chosen', async () => {
    assert.equal(audio.loudness(0), 0);
    return `${silentUntil} silent bytes`;
  });

  await check('a click on a song names it, logs it and plays it', async () => {
    await clickButton(page, chosen);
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
    await clickButton(page, 'Pause');
    await programConsole.waitForLine('Pause()');
    const pausedAt = audio.size();
    await shoot(page, '3-paused');
    assert.equal(await textOf(page, 'h2'), `Currently Playing: ${chosen}`);
    await sleep(1500);
    const written = audio.size() - pausedAt;
    assert.ok(written > bytesPerSecond, `only ${written} bytes written while paused`);
    const lastSound = audio.lastNonZero(pausedAt);
    assert.ok(lastSound < bytesPerSecond * mixedAheadSeconds,
      `sound ${lastSound} bytes after the pause`);
    return `last sound ${lastSound + 1} bytes after the pause, then ${written - lastSound - 1} silent`;
  });

  await check('Play logs Play() and the song sounds again', async () => {
    const resumedFrom = audio.size();
    await clickButton(page, 'Play');
    await programConsole.waitForLine('Play()');
    assert.equal(await textOf(page, 'h2'), `Currently Playing: ${chosen}`);
    await audio.waitForSound(resumedFrom);
  });

  await check('the console logged exactly the three commands, in order', async () => {
    assert.deepEqual(programConsole.commands(), [`NewSong( '${chosen}' )`, 'Pause()', 'Play()']);
    assert.deepEqual(browserConsole, []);
  });
  console.log(`${step} passed, 0 failed`);
} finally {
  await browser?.close();
  program.kill('SIGTERM');
  await programEnded;
}
