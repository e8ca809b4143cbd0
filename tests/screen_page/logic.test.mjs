// The banner page's logic under Node's test runner, with a scripted clock, peer connection and
// data channels in place of the web view's.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

// logic.js is an ES module without a package of its own; it is loaded from its text so that
// every Node version reads it as a module.
const here = dirname(fileURLToPath(import.meta.url));
const logicPath = process.env.QM_SCREEN_DIR
  ? join(process.env.QM_SCREEN_DIR, 'logic.js')
  : join(here, '..', '..', 'screen', 'logic.js');
const logic = await import(
  'data:text/javascript;base64,' + Buffer.from(readFileSync(logicPath)).toString('base64'));
const {
  CONNECT_MS, DROP_MS, ENDS, GATHER_MS, MESSAGE_MAX, WORDS,
  bootData, cleanIceServers, connectWatch, endNote, frameRate, gathered, makeAnswer, portOf,
  routeInput, runBanner, runFrames, sendOnly, sizeReporter, viewOf, wordsFor,
} = logic;

// Lets every pending promise reaction run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

// A clock whose timers fire only when the test moves it on.
function fakeClock() {
  let now = 0;
  let seq = 0;
  const timers = new Map();
  return {
    get now() { return now; },
    get pending() { return timers.size; },
    set(fn, ms) {
      seq += 1;
      timers.set(seq, { at: now + ms, fn });
      return seq;
    },
    clear(id) { timers.delete(id); },
    async advance(ms) {
      const until = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of timers) {
          if (t.at <= until && (next === null || t.at < next[1].at)) next = [id, t];
        }
        if (next === null) break;
        timers.delete(next[0]);
        now = next[1].at;
        next[1].fn();
        await settle();
      }
      now = until;
      await settle();
    },
  };
}

class FakeChannel extends EventTarget {
  constructor(label, readyState = 'connecting') {
    super();
    this.label = label;
    this.readyState = readyState;
    this.sent = [];
    this.failSend = false;
  }
  send(text) {
    if (this.failSend) throw new Error('InvalidStateError');
    this.sent.push(text);
  }
  open() {
    this.readyState = 'open';
    this.dispatchEvent(new Event('open'));
  }
  receive(data) {
    const event = new Event('message');
    event.data = data;
    this.dispatchEvent(event);
  }
}

class FakePeer extends EventTarget {
  constructor({ answer = 'v=0\r\no=- answer', failRemote = false } = {}) {
    super();
    this.answer = answer;
    this.failRemote = failRemote;
    this.iceGatheringState = 'new';
    this.connectionState = 'new';
    this.localDescription = null;
    this.remoteDescription = null;
    this.transceivers = [];
    this.closed = false;
    this.steps = [];
  }
  async setRemoteDescription(description) {
    this.steps.push('remote');
    if (this.failRemote) throw new Error('bad offer');
    this.remoteDescription = description;
    this.transceivers.push({ sender: { track: null }, direction: 'recvonly' });
  }
  addTrack(track) {
    this.steps.push('track');
    const transceiver = this.transceivers.find((t) => t.sender.track === null);
    transceiver.sender.track = track;
    return transceiver.sender;
  }
  getTransceivers() { return this.transceivers; }
  async createAnswer() {
    this.steps.push('answer');
    return { type: 'answer', sdp: this.answer };
  }
  async setLocalDescription(description) {
    this.steps.push('local');
    this.localDescription = description;
    this.iceGatheringState = 'gathering';
  }
  gatherAll() {
    this.iceGatheringState = 'complete';
    this.dispatchEvent(new Event('icegatheringstatechange'));
  }
  state(s) {
    this.connectionState = s;
    this.dispatchEvent(new Event('connectionstatechange'));
  }
  channel(label, readyState) {
    const channel = new FakeChannel(label, readyState);
    const event = new Event('datachannel');
    event.channel = channel;
    this.dispatchEvent(event);
    return channel;
  }
  close() { this.closed = true; }
}

describe('words and view', () => {
  test('language picks the words and the document language', () => {
    for (const [lang, words, docLang] of [
      ['es', WORDS.es, 'es'], ['en', WORDS.en, 'en'], ['', WORDS.en, 'en'], ['ES', WORDS.en, 'en'],
      ['fr', WORDS.en, 'en'], [undefined, WORDS.en, 'en'], [null, WORDS.en, 'en'],
    ]) {
      assert.equal(wordsFor(lang), words, String(lang));
      const view = viewOf(bootData({ lang }));
      assert.equal(view.lang, docLang, String(lang));
      assert.equal(view.title, words.title);
      assert.equal(view.stop, words.stop);
    }
    assert.equal(WORDS.es.title, 'Tu teléfono está controlando esta computadora');
    assert.equal(WORDS.es.stop, 'Detener');
  });

  test('the who and key lines, hidden when empty', () => {
    for (const [boot, who, key] of [
      [{ viewer: 'Ana', stopKey: 'Ctrl+Alt+Shift+S', lang: 'en' }, 'Ana', 'Or press Ctrl+Alt+Shift+S'],
      [{ viewer: 'Ana', stopKey: 'Ctrl+Alt+Shift+S', lang: 'es' }, 'Ana', 'O presiona Ctrl+Alt+Shift+S'],
      [{ viewer: '', stopKey: null }, null, null],
      [{ stopKey: '' }, null, null],
      [{ viewer: '<img src=x onerror=alert(1)>' }, '<img src=x onerror=alert(1)>', null],
    ]) {
      const view = viewOf(boot);
      assert.equal(view.who, who, JSON.stringify(boot));
      assert.equal(view.key, key, JSON.stringify(boot));
    }
  });

  test('boot data and frame rate', () => {
    for (const value of [undefined, null, 'x', 3, [1]]) assert.deepEqual(bootData(value), {});
    const boot = { id: 'sc_x' };
    assert.equal(bootData(boot), boot);
    for (const [fps, rate] of [[undefined, 10], [0, 10], [10, 10], [5, 5], ['10', 10], [-1, 10], [NaN, 10]])
      assert.equal(frameRate({ fps }), rate, String(fps));
  });
});

describe('ICE servers', () => {
  test('ports of STUN and TURN URLs', () => {
    for (const [url, port] of [
      ['stun:host:3478', 3478], ['turn:host:3478?transport=udp', 3478], ['turns:[::1]:5349', 5349],
      ['stun:host', null], ['turn:host:53?transport=udp', 53], ['stun:[::1]', null], ['stun:host:', null],
      ['turn:user@host:0053', 53], ['host:80', null], ['stun:host:x1', null], ['STUN:Host:19302', 19302],
    ])
      assert.equal(portOf(url), port, url);
  });

  test('port 53 and non-text URLs go, the other keys stay', () => {
    const turns = { urls: ['stun:a.example:53', 'turns:a.example:5349'], username: 'u', credential: 'secret' };
    for (const [servers, cleaned] of [
      [[{ urls: ['turn:a.example:53?transport=udp'] }], []],
      [[turns], [{ urls: ['turns:a.example:5349'], username: 'u', credential: 'secret' }]],
      [[{ urls: 'stun:a.example:3478' }], [{ urls: ['stun:a.example:3478'] }]],
      [[{ urls: 'stun:a.example:53' }], []],
      [[{ urls: [7, null, 'stun:b.example'] }], [{ urls: ['stun:b.example'] }]],
      [[{ username: 'u' }], []],
      [[null, 'stun:a.example', 3, [], { urls: 'stun:c.example' }], [{ urls: ['stun:c.example'] }]],
      [null, []], [{ urls: 'stun:a.example' }, []], ['stun:a.example', []], [[], []],
    ])
      assert.deepEqual(cleanIceServers(servers), cleaned, JSON.stringify(servers));
    // The input is left alone.
    assert.deepEqual(turns.urls, ['stun:a.example:53', 'turns:a.example:5349']);
  });
});

describe('messages', () => {
  test('input passed on, by length in UTF-16 code units', () => {
    const pair = '\u{1F600}';
    for (const [data, passed] of [
      ['{"t":"move","x":0,"y":1}', true], ['x'.repeat(MESSAGE_MAX), true], ['x'.repeat(MESSAGE_MAX + 1), false],
      ['', false], [pair.repeat(MESSAGE_MAX / 2), true], [pair.repeat(MESSAGE_MAX / 2) + 'x', false],
      [new ArrayBuffer(4), false], [new Uint8Array([123, 125]), false], [null, false], [undefined, false],
    ])
      assert.equal(routeInput(data), passed ? data : null, typeof data === 'string' ? `length ${data.length}` : String(data));
  });

  test('end notes', () => {
    for (const why of ENDS) assert.equal(endNote(why), `{"t":"end","why":"${why}"}`);
    for (const why of ['', 'Idle', 'stop', undefined, null, 3])
      assert.equal(endNote(why), '{"t":"end","why":"computer"}', String(why));
  });

  test('size notes only for a new size, again on request', () => {
    const sent = [];
    const reporter = sizeReporter((text) => sent.push(text));
    reporter.again();
    assert.deepEqual(sent, []);
    const steps = [
      [[1600, 900], true], [[1600, 900], false], [[0, 900], false], [[1600, -1], false],
      [[1280, 900], true], [[1280, 720], true], [[1280, 720], false],
    ];
    for (const [[w, h], told] of steps) assert.equal(reporter.report(w, h), told, `${w}x${h}`);
    reporter.again();
    assert.deepEqual(sent, [
      '{"t":"size","w":1600,"h":900}', '{"t":"size","w":1280,"h":900}', '{"t":"size","w":1280,"h":720}',
      '{"t":"size","w":1280,"h":720}',
    ]);
  });
});

describe('answer', () => {
  test('gathering: complete at once, on the event or after the wait', async () => {
    const clock = fakeClock();
    const done = new FakePeer();
    done.iceGatheringState = 'complete';
    assert.equal(await gathered(done, 100, clock), 'complete');
    assert.equal(clock.pending, 0);

    const early = new FakePeer();
    const result = gathered(early, GATHER_MS, clock);
    early.gatherAll();
    assert.equal(await result, 'complete');
    assert.equal(clock.pending, 0);

    const late = new FakePeer();
    let outcome = null;
    gathered(late, GATHER_MS, clock).then((how) => { outcome = how; });
    await clock.advance(GATHER_MS - 1);
    late.dispatchEvent(new Event('icegatheringstatechange'));  // still gathering
    await settle();
    assert.equal(outcome, null);
    await clock.advance(1);
    assert.equal(outcome, 'time');
    // The listener is gone: completing later changes nothing.
    late.gatherAll();
    await settle();
    assert.equal(outcome, 'time');
  });

  test('offer, track, answer, local description, gathering, in that order', async () => {
    const clock = fakeClock();
    const peer = new FakePeer();
    const track = { kind: 'video' };
    const answer = makeAnswer(peer, 'v=0 offer', sendOnly(track, {}), { timers: clock });
    await settle();
    assert.deepEqual(peer.steps, ['remote', 'track', 'answer', 'local']);
    assert.deepEqual(peer.remoteDescription, { type: 'offer', sdp: 'v=0 offer' });
    assert.deepEqual(peer.transceivers, [{ sender: { track }, direction: 'sendonly' }]);
    // Gathering never completes: the answer goes out after the wait with what was gathered.
    await clock.advance(GATHER_MS);
    assert.equal(await answer, 'v=0\r\no=- answer');
  });

  test('no answer without a session description', async () => {
    for (const text of ['', 'x=0', null, undefined]) {
      const peer = new FakePeer();
      peer.answer = text;
      const answer = makeAnswer(peer, 'v=0', () => {}, { timers: fakeClock() });
      await settle();
      peer.gatherAll();
      await assert.rejects(answer, { message: 'no_answer' }, String(text));
    }
    await assert.rejects(makeAnswer(new FakePeer({ failRemote: true }), 'v=0', () => {}), { message: 'bad offer' });
  });
});

describe('frame loop', () => {
  // Frames from a script of outcomes: a text is a rejection, anything else a frame; draw fails
  // for frames named "bad". Stops when the script runs out.
  function frames(script, { stopAfter = script.length } = {}) {
    let asked = 0;
    const slept = [];
    let drawn = 0;
    const run = runFrames(
      async () => {
        const outcome = script[asked++];
        if (typeof outcome === 'string') throw outcome;
        return outcome;
      },
      async (frame) => {
        if (frame === 'bad' || (frame && frame.bad)) throw new Error('decode');
        drawn += 1;
      },
      () => asked >= stopAfter,
      async (ms) => { slept.push(ms); },
    );
    return run.then((result) => ({ result, asked, slept, drawn }));
  }
  const failures = (n, code = 'capture_failed') => Array(n).fill(code);
  const frame = {};
  const bad = { bad: true };

  test('outcomes', async () => {
    for (const [name, script, result, asked] of [
      ['twenty failures then a frame', [...failures(20), frame], 'stopped', 21],
      ['the twenty-first failure in a row', [...failures(21), frame], 'failed', 21],
      ['a drawn frame resets the count', [...failures(20), frame, ...failures(20), frame], 'stopped', 42],
      ['draw failures count too', [...failures(10), ...Array(10).fill(bad), bad, frame], 'failed', 21],
      ['busy is never counted', [...failures(100, 'busy'), frame], 'stopped', 101],
      ['ended', [frame, 'ended', frame], 'ended', 2],
      ['not_banner', ['not_banner', frame], 'ended', 1],
      ['other rejections count', [...failures(11, 'encode_failed'), ...failures(10, 'bad_picture'), frame], 'failed', 21],
    ]) {
      const run = await frames(script);
      assert.equal(run.result, result, name);
      assert.equal(run.asked, asked, name);
    }
  });

  test('sleeps after rejections only, and stops when told', async () => {
    const run = await frames(['busy', 'capture_failed', frame, bad, frame]);
    assert.equal(run.result, 'stopped');
    assert.deepEqual(run.slept, [250, 250]);
    assert.equal(run.drawn, 2);
    const stopped = await frames([frame, frame], { stopAfter: 0 });
    assert.deepEqual([stopped.result, stopped.asked], ['stopped', 0]);
    // An Error rejection is read by its message.
    const error = await runFrames(async () => { throw new Error('ended'); }, async () => {}, () => false, async () => {});
    assert.equal(error, 'ended');
  });
});

describe('connection watch', () => {
  // Runs a transcript of [time in ms, state] and gives the failure with its time, if any.
  async function watch(transcript, until = 60000) {
    const clock = fakeClock();
    const failed = [];
    const w = connectWatch(clock.set, clock.clear, (reason) => failed.push([clock.now, reason]));
    for (const [at, state] of transcript) {
      await clock.advance(at - clock.now);
      if (state === 'stop') w.stop();
      else w.state(state);
    }
    await clock.advance(until - clock.now);
    return { failed, pending: clock.pending };
  }

  test('transcripts', async () => {
    for (const [name, transcript, failed] of [
      ['never connected', [[5000, 'connecting']], [[CONNECT_MS, 'connect']]],
      ['connected in time', [[29999, 'connected']], []],
      ['disconnected before connected keeps the connect limit', [[1000, 'disconnected'], [20000, 'connecting']],
        [[CONNECT_MS, 'connect']]],
      ['dropped', [[1000, 'connected'], [40000, 'disconnected']], [[40000 + DROP_MS, 'dropped']]],
      ['dropped and back in time', [[1000, 'connected'], [2000, 'disconnected'], [11999, 'connected']], []],
      ['a second disconnection does not extend the limit',
        [[1000, 'connected'], [2000, 'disconnected'], [5000, 'disconnected']], [[2000 + DROP_MS, 'dropped']]],
      ['dropped twice', [[1000, 'connected'], [2000, 'disconnected'], [3000, 'connected'], [20000, 'disconnected']],
        [[20000 + DROP_MS, 'dropped']]],
      ['failed', [[1000, 'connected'], [2000, 'failed'], [3000, 'closed']], [[2000, 'failed']]],
      ['closed before connecting', [[10, 'closed']], [[10, 'closed']]],
      ['fails once', [[31000, 'failed']], [[CONNECT_MS, 'connect']]],
      ['stopped', [[1000, 'stop'], [2000, 'failed']], []],
    ]) {
      const run = await watch(transcript);
      assert.deepEqual(run.failed, failed, name);
      assert.equal(run.pending, 0, name);
    }
  });
});

describe('session', () => {
  const SESSION = 'sc_0123456789abcdef';

  // One banner session against a scripted program and peer connection.
  function session({ peer = new FakePeer(), answers = {}, boot = {}, connect } = {}) {
    const clock = fakeClock();
    const calls = [];
    const frames = [];
    const program = {
      desktop_screen_answer: () => null,
      desktop_screen_frame_ready: () => new Promise(() => {}),
      desktop_screen_input: () => null,
      desktop_screen_stop: () => null,
      ...answers,
    };
    const servers = [];
    const banner = runBanner({
      boot: { id: SESSION, sdp: 'v=0 offer', iceServers: [], ...boot },
      invoke: (command, args) => {
        calls.push([command, args]);
        return Promise.resolve().then(() => program[command](args));
      },
      connect: connect || ((iceServers) => { servers.push(iceServers); return peer; }),
      addTrack: sendOnly({ kind: 'video' }, {}),
      paint: async (bytes) => {
        frames.push(bytes);
        if (bytes === 'bad') throw new Error('decode');
        return { width: bytes.w, height: bytes.h };
      },
      timers: clock,
    });
    const named = (command) => calls.filter(([c]) => c === command).map(([, args]) => args);
    return { banner, clock, calls, named, peer, servers, frames };
  }

  test('answers the offer with the cleaned servers, the id first in every call', async () => {
    const s = session({ boot: { iceServers: [{ urls: 'stun:a:53' }, { urls: 'turn:b:3478', username: 'u', credential: 'c' }] } });
    assert.deepEqual(s.servers, [[{ urls: ['turn:b:3478'], username: 'u', credential: 'c' }]]);
    await settle();
    s.peer.gatherAll();
    await settle();
    assert.deepEqual(s.named('desktop_screen_answer'), [{ id: SESSION, sdp: 'v=0\r\no=- answer' }]);
    assert.deepEqual(Object.keys(s.calls[0][1]), ['id', 'sdp']);
  });

  test('without an answer the program is told so', async () => {
    for (const [name, options] of [
      ['the offer is refused', { peer: new FakePeer({ failRemote: true }) }],
      ['the answer is no description', { peer: new FakePeer({ answer: 'nonsense' }) }],
      ['the answer is refused', { answers: { desktop_screen_answer: (args) => { if (args.sdp) throw 'ended'; } } }],
      ['no connection can be made', { connect: () => { throw new Error('InvalidAccessError'); } }],
    ]) {
      const s = session(options);
      await settle();
      s.peer.gatherAll();
      await settle();
      const answers = s.named('desktop_screen_answer');
      assert.deepEqual(answers[answers.length - 1], { id: SESSION }, name);
      assert.deepEqual(Object.keys(answers[answers.length - 1]), ['id'], name);
    }
  });

  test('input messages go on one by one; the rest of the channel is dropped', async () => {
    const s = session();
    const input = s.peer.channel('input', 'open');
    const other = s.peer.channel('chat', 'open');
    for (const data of ['["key","a",true]', '', 'x'.repeat(MESSAGE_MAX + 1), new ArrayBuffer(2), 'x'.repeat(MESSAGE_MAX)])
      input.receive(data);
    other.receive('["text","hi"]');
    await settle();
    assert.deepEqual(s.named('desktop_screen_input'), [
      { id: SESSION, message: '["key","a",true]' }, { id: SESSION, message: 'x'.repeat(MESSAGE_MAX) },
    ]);
  });

  test('frames start on the first connection, once, and their size reaches the viewer', async () => {
    const queue = [{ w: 1600, h: 900 }, { w: 1600, h: 900 }, { w: 800, h: 600 }];
    let pending = null;
    const s = session({
      answers: {
        desktop_screen_frame_ready: () => {
          if (queue.length) return queue.shift();
          return new Promise((resolve) => { pending = resolve; });
        },
      },
    });
    s.peer.state('connecting');
    await settle();
    assert.equal(s.named('desktop_screen_frame_ready').length, 0);
    s.peer.state('connected');
    await settle();
    s.peer.state('disconnected');
    s.peer.state('connected');
    await settle();
    assert.equal(s.frames.length, 3);
    assert.deepEqual(s.named('desktop_screen_frame_ready')[0], { id: SESSION });
    assert.equal(s.named('desktop_screen_frame_ready').length, 4, 'one loop, one request at a time');
    // The "screen" channel opens after the first frames: the known size is sent at once.
    const screen = s.peer.channel('screen', 'connecting');
    assert.deepEqual(screen.sent, []);
    screen.open();
    assert.deepEqual(screen.sent, ['{"t":"size","w":800,"h":600}']);
    pending({ w: 1024, h: 768 });
    await settle();
    assert.deepEqual(screen.sent, ['{"t":"size","w":800,"h":600}', '{"t":"size","w":1024,"h":768}']);
  });

  test('too many frame failures end the session as failed', async () => {
    const s = session({ answers: { desktop_screen_frame_ready: () => 'bad' } });
    s.peer.state('connected');
    for (let i = 0; i < 30; ++i) await settle();
    assert.equal(s.frames.length, 21);
    assert.deepEqual(s.named('desktop_screen_stop'), [{ id: SESSION, why: 'failed' }]);
  });

  test('a failed connection ends the session as failed, once', async () => {
    const s = session();
    s.peer.state('connected');
    s.peer.state('failed');
    s.peer.state('closed');
    await settle();
    assert.deepEqual(s.named('desktop_screen_stop'), [{ id: SESSION, why: 'failed' }]);
    const late = session();
    await late.clock.advance(CONNECT_MS);
    assert.deepEqual(late.named('desktop_screen_stop'), [{ id: SESSION, why: 'failed' }]);
  });

  test('the Stop button ends the session as the computer', async () => {
    const s = session({ answers: { desktop_screen_stop: () => { throw 'not_banner'; } } });
    await s.banner.stop('computer');
    assert.deepEqual(s.named('desktop_screen_stop'), [{ id: SESSION, why: 'computer' }]);
  });

  test('the end hook tells the viewer, stops the frames and closes the connection later', async () => {
    let frameAsked = 0;
    const s = session({ answers: { desktop_screen_frame_ready: () => { frameAsked += 1; return { w: 2, h: 2 }; } } });
    const screen = s.peer.channel('screen', 'open');
    s.peer.state('connected');
    s.banner.end('idle');
    const asked = frameAsked;
    await settle();
    assert.ok(frameAsked <= asked + 1);
    assert.equal(screen.sent[screen.sent.length - 1], '{"t":"end","why":"idle"}');
    await s.clock.advance(249);
    assert.equal(s.peer.closed, false);
    await s.clock.advance(1);
    assert.equal(s.peer.closed, true);
    // The connection's end is no failure of the session, and the hook runs once.
    s.peer.state('closed');
    s.banner.end('viewer');
    await s.clock.advance(CONNECT_MS);
    assert.deepEqual(s.named('desktop_screen_stop'), []);
    assert.equal(screen.sent.filter((t) => t.includes('"end"')).length, 1);
  });

  test('an end before the screen channel opened sends nothing and still closes', async () => {
    const s = session();
    const screen = s.peer.channel('screen', 'connecting');
    s.banner.end('stop_key');
    screen.failSend = true;
    screen.open();
    assert.deepEqual(screen.sent, []);
    await s.clock.advance(250);
    assert.equal(s.peer.closed, true);

    // A note that cannot be sent is dropped without a fault.
    const t = session();
    const broken = t.peer.channel('screen', 'open');
    broken.failSend = true;
    t.banner.end('unknown');
    await t.clock.advance(250);
    assert.equal(t.peer.closed, true);
  });
});
