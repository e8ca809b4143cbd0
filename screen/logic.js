// The banner page's logic: its constants and words, the cleaning of the ICE servers, the routing
// of the viewer's messages, the notes sent to the viewer, the answer to the viewer's offer, the
// frame loop and the connection watch. Nothing here touches the document or the network: the
// peer connection, the timers, the picture and the command calls are handed in, so every piece
// runs the same under a test runner as in the banner window.

// Longest input message passed on, in UTF-16 code units; the program reads at most 8192 bytes.
export const MESSAGE_MAX = 8192;
// Longest wait for ICE gathering before the answer goes out with the candidates found so far.
export const GATHER_MS = 8000;
// A connection not connected within this many ms of the page's start has failed.
export const CONNECT_MS = 30000;
// A connection that dropped has failed when it is not connected again within this many ms.
export const DROP_MS = 10000;
// Why a session ended, as the program names it; passed on to the viewer in the end note.
export const ENDS = Object.freeze(['viewer', 'computer', 'stop_key', 'idle', 'too_long', 'failed', 'signed_out']);
// The frame loop's sleep after a refused frame request, and the failures in a row it allows.
export const RETRY_MS = 250;
export const MAX_ERRORS = 20;
// The peer connection closes this long after the end hook, so the end note can still leave.
export const CLOSE_MS = 250;

export const WORDS = Object.freeze({
  en: Object.freeze({
    title: 'Your phone is controlling this computer',
    stop: 'Stop',
    key: 'Or press ',
  }),
  es: Object.freeze({
    title: 'Tu teléfono está controlando esta computadora',
    stop: 'Detener',
    key: 'O presiona ',
  }),
});

// The page's own timers; tests hand in their own clock instead.
export const pageTimers = Object.freeze({
  set: (fn, ms) => setTimeout(fn, ms),
  clear: (timer) => clearTimeout(timer),
});

export function wordsFor(lang) {
  return lang === 'es' ? WORDS.es : WORDS.en;
}

// The boot data as the page uses it: an object whatever the window was given.
export function bootData(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
}

// What the banner shows: the document language, the three lines and the button's word. A line
// that is null is hidden. Every value is plain text for the document's text nodes.
export function viewOf(boot) {
  const words = wordsFor(boot.lang);
  const viewer = typeof boot.viewer === 'string' ? boot.viewer : '';
  const stopKey = typeof boot.stopKey === 'string' ? boot.stopKey : '';
  return {
    lang: boot.lang === 'es' ? 'es' : 'en',
    title: words.title,
    who: viewer === '' ? null : viewer,
    key: stopKey === '' ? null : words.key + stopKey,
    stop: words.stop,
  };
}

// The frame rate of the canvas stream: the boot data's, 10 when it is missing or 0.
export function frameRate(boot) {
  const fps = boot.fps;
  return typeof fps === 'number' && Number.isFinite(fps) && fps > 0 ? fps : 10;
}

// The port a STUN or TURN URL names, or null when it names none.
export function portOf(url) {
  let rest = String(url).replace(/^[A-Za-z]+:/, '');
  const query = rest.indexOf('?');
  if (query >= 0) rest = rest.slice(0, query);
  const match = /:([0-9]+)$/.exec(rest);
  return match ? Number(match[1]) : null;
}

// The ICE servers handed to the peer connection: every entry keeps its keys, its URLs only those
// that are texts and do not use port 53; an entry left without a URL is dropped.
export function cleanIceServers(servers) {
  if (!Array.isArray(servers)) return [];
  const cleaned = [];
  for (const entry of servers) {
    if (entry === null || typeof entry !== 'object' || Array.isArray(entry)) continue;
    const urls = (Array.isArray(entry.urls) ? entry.urls : [entry.urls])
      .filter((url) => typeof url === 'string' && portOf(url) !== 53);
    if (urls.length === 0) continue;
    cleaned.push({ ...entry, urls });
  }
  return cleaned;
}

// The text of one "input" channel message to pass on, or null: binary data, an empty text and
// a text longer than MESSAGE_MAX are dropped.
export function routeInput(data) {
  if (typeof data !== 'string' || data.length < 1 || data.length > MESSAGE_MAX) return null;
  return data;
}

export function endNote(why) {
  return JSON.stringify({ t: 'end', why: ENDS.includes(why) ? why : 'computer' });
}

// Tells the viewer the picture's size when it is first known or changes, and again on request.
export function sizeReporter(send) {
  let width = 0;
  let height = 0;
  const note = () => send(JSON.stringify({ t: 'size', w: width, h: height }));
  return {
    report(w, h) {
      if (!(w > 0 && h > 0) || (w === width && h === height)) return false;
      width = w;
      height = h;
      note();
      return true;
    },
    again() {
      if (width > 0) note();
    },
  };
}

// Resolves "complete" once ICE gathering is complete, or "time" after ms, whichever comes first.
export function gathered(connection, ms, timers = pageTimers) {
  if (connection.iceGatheringState === 'complete') return Promise.resolve('complete');
  return new Promise((resolve) => {
    let timer = null;
    const finish = (how) => {
      connection.removeEventListener('icegatheringstatechange', changed);
      timers.clear(timer);
      resolve(how);
    };
    const changed = () => {
      if (connection.iceGatheringState === 'complete') finish('complete');
    };
    connection.addEventListener('icegatheringstatechange', changed);
    timer = timers.set(() => finish('time'), ms);
  });
}

// Answers the viewer's offer. The answer goes out whole, with the candidates gathered so far:
// no candidate follows it.
export async function makeAnswer(connection, offer, addTrack, options = {}) {
  const { gatherMs = GATHER_MS, timers = pageTimers } = options;
  await connection.setRemoteDescription({ type: 'offer', sdp: offer });
  addTrack(connection);
  const answer = await connection.createAnswer();
  await connection.setLocalDescription(answer);
  await gathered(connection, gatherMs, timers);
  const local = connection.localDescription;
  const sdp = local ? local.sdp : undefined;
  if (typeof sdp !== 'string' || !sdp.startsWith('v=0')) throw new Error('no_answer');
  return sdp;
}

// Adds the picture's track to the connection, sent only: the viewer's offer may ask to receive.
export function sendOnly(track, stream) {
  return (connection) => {
    const sender = connection.addTrack(track, stream);
    for (const transceiver of connection.getTransceivers()) {
      if (transceiver.sender === sender) transceiver.direction = 'sendonly';
    }
  };
}

// A refused command call as its code text.
export function rejectionText(reason) {
  if (typeof reason === 'string') return reason;
  if (reason !== null && typeof reason === 'object' && typeof reason.message === 'string') return reason.message;
  return String(reason);
}

// Requests frames one at a time and draws them until stopped() turns true ("stopped"), the
// program says the session is gone ("ended"), or more than maxErrors failures come in a row
// ("failed"). A busy program is asked again after retryMs without counting it.
export async function runFrames(next, draw, stopped, sleep, retryMs = RETRY_MS, maxErrors = MAX_ERRORS) {
  let errors = 0;
  while (!stopped()) {
    let frame;
    try {
      frame = await next();
    } catch (reason) {
      const code = rejectionText(reason);
      if (code === 'ended' || code === 'not_banner') return 'ended';
      if (code !== 'busy') {
        errors += 1;
        if (errors > maxErrors) return 'failed';
      }
      await sleep(retryMs);
      continue;
    }
    try {
      await draw(frame);
      errors = 0;
    } catch {
      errors += 1;
      if (errors > maxErrors) return 'failed';
    }
  }
  return 'stopped';
}

// Watches the connection's states: it fails once, with "connect" when the connection is not
// connected within connectMs of its creation, with "dropped" when a connected connection does
// not come back within dropMs of its disconnection, or with "failed" or "closed".
export function connectWatch(later, cancel, onFail, connectMs = CONNECT_MS, dropMs = DROP_MS) {
  let timer = null;
  let armed = false;
  let connected = false;
  let over = false;
  const disarm = () => {
    if (armed) cancel(timer);
    armed = false;
    timer = null;
  };
  const fail = (reason) => {
    if (over) return;
    over = true;
    disarm();
    onFail(reason);
  };
  const arm = (ms, reason) => {
    disarm();
    armed = true;
    timer = later(() => {
      armed = false;
      fail(reason);
    }, ms);
  };
  arm(connectMs, 'connect');
  return {
    state(s) {
      if (over) return;
      if (s === 'connected') {
        connected = true;
        disarm();
      } else if (s === 'failed' || s === 'closed') {
        fail(s);
      } else if (s === 'disconnected' && connected && !armed) {
        arm(dropMs, 'dropped');
      }
    },
    stop() {
      over = true;
      disarm();
    },
  };
}

// Runs one session's connection: answers the offer, passes the viewer's input on, streams the
// frames once connected, tells the viewer the picture's size and why the session ended, and asks
// the program to end the session when the connection fails. Handed in:
//   boot: the boot data (bootData); invoke(command, args): the program's commands, a promise;
//   connect(iceServers): a new peer connection; addTrack(connection): adds the picture's track;
//   paint(bytes): draws one JPEG frame and resolves its {width, height};
//   timers: {set, clear}; gatherMs: the longest ICE gathering wait.
// Gives the end hook end(why) and stop(why) for the Stop button. Every failure is kept inside:
// nothing here throws or leaves a promise rejected, and nothing is written to the console.
export function runBanner({ boot, invoke, connect, addTrack, paint, timers = pageTimers, gatherMs = GATHER_MS }) {
  const call = (command, args = {}) => {
    try {
      return Promise.resolve(invoke(command, { id: boot.id, ...args }));
    } catch (reason) {
      return Promise.reject(reason);
    }
  };
  const quietly = (promise) => promise.then(() => undefined, () => undefined);
  const stop = (why) => quietly(call('desktop_screen_stop', { why }));
  const sleep = (ms) => new Promise((resolve) => timers.set(resolve, ms));

  let over = false;
  let note = null;
  let framing = false;
  let connection = null;
  let watch = null;

  const sendNote = (text) => {
    if (note === null || note.readyState !== 'open') return;
    try {
      note.send(text);
    } catch {
      // A channel that closed meanwhile: the note is lost with it.
    }
  };
  // Once the session is over the viewer has its end note; no size note follows it.
  const reporter = sizeReporter((text) => {
    if (!over) sendNote(text);
  });
  const draw = async (bytes) => {
    const size = await paint(bytes);
    reporter.report(size.width, size.height);
  };

  const end = (why) => {
    if (over) return;
    over = true;
    if (watch !== null) watch.stop();
    sendNote(endNote(why));
    if (connection !== null) {
      const closing = connection;
      timers.set(() => {
        try {
          closing.close();
        } catch {
          // Already closed.
        }
      }, CLOSE_MS);
    }
  };

  const answerless = () => quietly(call('desktop_screen_answer'));

  try {
    connection = connect(cleanIceServers(boot.iceServers));
  } catch {
    // No connection can be made with these servers: the start fails now instead of waiting.
    answerless();
    return { end, stop };
  }

  connection.addEventListener('datachannel', (event) => {
    const channel = event.channel;
    if (channel.label === 'input') {
      channel.addEventListener('message', (message) => {
        const text = routeInput(message.data);
        if (text !== null) quietly(call('desktop_screen_input', { message: text }));
      });
    } else if (channel.label === 'screen') {
      note = channel;
      let told = false;
      const opened = () => {
        if (told || note !== channel) return;
        told = true;
        reporter.again();
      };
      channel.addEventListener('open', opened);
      if (channel.readyState === 'open') opened();
    }
  });

  watch = connectWatch(timers.set, timers.clear, () => stop('failed'));

  connection.addEventListener('connectionstatechange', () => {
    const state = connection.connectionState;
    watch.state(state);
    if (state !== 'connected' || framing) return;
    framing = true;
    runFrames(() => call('desktop_screen_frame_ready'), draw, () => over, sleep).then(
      (result) => {
        if (result === 'failed') stop('failed');
      },
      () => stop('failed'),
    );
  });

  makeAnswer(connection, boot.sdp, addTrack, { gatherMs, timers })
    .then((sdp) => call('desktop_screen_answer', { sdp }))
    .catch(answerless);

  return { end, stop };
}
