// Plays the viewer's phone and the program around the real banner page. The phone offers a
// connection with the "input" and "screen" channels and a video it only receives; the program
// hands the page its boot data in a frame, answers its commands with JPEG frames and records its
// calls. What happened is posted to /result for the test to judge.

const SESSION = 'sc_0123456789abcdef';
const report = {};

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(test, ms, what) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

async function jpeg(width, height) {
  const canvas = new OffscreenCanvas(width, height);
  const context = canvas.getContext('2d');
  context.fillStyle = '#3366cc';
  context.fillRect(0, 0, width, height);
  const blob = await canvas.convertToBlob({ type: 'image/jpeg', quality: 0.65 });
  return blob.arrayBuffer();
}

// The program's side of the four banner commands, paced like the program: a frame at most
// every 100 ms.
function program() {
  const calls = [];
  return {
    calls,
    frames: 0,
    named(command) {
      return calls.filter(([c]) => c === command).map(([, args]) => args);
    },
    invoke(command, args) {
      calls.push([command, JSON.parse(JSON.stringify(args))]);
      if (command === 'desktop_screen_frame_ready') {
        this.frames += 1;
        return sleep(100).then(() => jpeg(320, 180));
      }
      return Promise.resolve(null);
    },
  };
}

function openBanner(boot, host) {
  window.bannerBoot = boot;
  window.bannerProgram = { invoke: (command, args) => host.invoke(command, args) };
  const frame = document.createElement('iframe');
  frame.src = '/screen/banner.html';
  document.body.appendChild(frame);
  return frame;
}

async function decodedVideo(connection) {
  const stats = await connection.getStats();
  for (const s of stats.values()) {
    if (s.type === 'inbound-rtp' && s.kind === 'video' && s.framesDecoded > 0)
      return { width: s.frameWidth, height: s.frameHeight };
  }
  return null;
}

async function unanswerable() {
  const host = program();
  const frame = openBanner({ id: 'sc_unanswerable00000', sdp: 'v=0\r\nnonsense\r\n', iceServers: [], viewer: '',
    lang: 'en', stopKey: null, fps: 10 }, host);
  const started = performance.now();
  const answers = await until(() => host.named('desktop_screen_answer').length > 0 && host.named('desktop_screen_answer'),
    10000, 'the answer to an unusable offer');
  report.badOffer = { answers, ms: Math.round(performance.now() - started) };
  frame.remove();
}

async function session() {
  const phone = new RTCPeerConnection();
  const input = phone.createDataChannel('input');
  const screen = phone.createDataChannel('screen');
  const notes = [];
  screen.onmessage = (event) => notes.push(event.data);
  phone.addTransceiver('video', { direction: 'recvonly' });
  phone.ontrack = (event) => {
    const video = document.createElement('video');
    video.muted = true;
    video.autoplay = true;
    video.srcObject = new MediaStream([event.track]);
    document.body.appendChild(video);
  };
  await phone.setLocalDescription(await phone.createOffer());
  await until(() => phone.iceGatheringState === 'complete', 20000, 'the phone\'s candidates');

  const host = program();
  const frame = openBanner({ id: SESSION, sdp: phone.localDescription.sdp,
    iceServers: [{ urls: ['stun:10.213.0.1:53'] }], viewer: 'Ana', lang: 'es', stopKey: 'Ctrl+Alt+Shift+S', fps: 10 },
  host);
  const answer = await until(() => host.named('desktop_screen_answer')[0], 20000, 'the answer');
  report.answerKeys = Object.keys(answer);
  report.answerId = answer.id;
  report.sendOnly = /m=video[\s\S]*a=sendonly/.test(answer.sdp);
  report.candidates = (answer.sdp.match(/a=candidate:/g) || []).length;
  await phone.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
  await until(() => phone.connectionState === 'connected', 20000, 'the connection');

  await until(() => notes.length > 0, 20000, 'the size note');
  report.sizeNote = notes[0];
  report.video = await until(() => decodedVideo(phone), 20000, 'a decoded video frame');

  input.send('["move",0.5,0.25]');
  input.send('x'.repeat(8193));
  input.send(new Uint8Array([1, 2]));
  input.send('["key","a",true]');
  await until(() => host.named('desktop_screen_input').length >= 2, 10000, 'the input messages');
  await sleep(500);
  report.inputs = host.named('desktop_screen_input');

  frame.contentDocument.getElementById('stop').click();
  await until(() => host.named('desktop_screen_stop').length > 0, 10000, 'the stop call');
  report.stops = host.named('desktop_screen_stop');

  // The program ends the session: the page tells the phone why and closes its connection.
  frame.contentWindow.__qmScreenEnd('stop_key');
  await until(() => notes.some((n) => n.includes('"end"')), 10000, 'the end note');
  report.endNote = notes.find((n) => n.includes('"end"'));
  await until(() => screen.readyState === 'closed', 20000, 'the channels to close');
  await sleep(300);
  const framesAfterEnd = host.frames;
  await sleep(1000);
  report.framesStopped = host.frames === framesAfterEnd;
  report.stopsAfterEnd = host.named('desktop_screen_stop').length;
  phone.close();
}

async function main() {
  try {
    await unanswerable();
    await session();
  } catch (error) {
    report.error = String(error && error.stack ? error.stack : error);
  }
  await fetch('/result', { method: 'POST', body: JSON.stringify(report) });
}

main();
