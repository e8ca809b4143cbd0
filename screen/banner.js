// The banner page's document side: shows the words, wires the Stop button and the program's end
// hook, and hands the logic its peer connection, the canvas picture and the program's commands.
import { bootData, frameRate, runBanner, sendOnly, viewOf } from './logic.js';

const boot = bootData(window.__QM_SCREEN__);

// Text only: the viewer's name and every word go into text nodes, never into markup.
function show(view) {
  document.documentElement.lang = view.lang;
  const line = (id, text) => {
    const element = document.getElementById(id);
    element.textContent = text === null ? '' : text;
    element.hidden = text === null;
  };
  line('title', view.title);
  line('who', view.who);
  line('key', view.key);
  document.getElementById('stop').textContent = view.stop;
}

function invoke(command, args) {
  const bridge = window.quillomere;
  if (!bridge || typeof bridge.invoke !== 'function') return Promise.reject('no_bridge');
  return bridge.invoke(command, args);
}

// The canvas whose picture becomes the video track, and its painter: draws one JPEG frame, the
// canvas taking the picture's size; a frame that does not decode is a failure of the frame loop.
function picture(fps) {
  const canvas = document.getElementById('screen');
  const context = canvas.getContext('2d', { alpha: false });
  const stream = canvas.captureStream(fps);
  const track = stream.getVideoTracks()[0];
  const paint = async (bytes) => {
    const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }));
    try {
      if (canvas.width !== bitmap.width || canvas.height !== bitmap.height) {
        canvas.width = bitmap.width;
        canvas.height = bitmap.height;
      }
      context.drawImage(bitmap, 0, 0);
      return { width: bitmap.width, height: bitmap.height };
    } finally {
      bitmap.close();
    }
  };
  return { stream, track, paint };
}

function main() {
  try {
    show(viewOf(boot));
  } catch {
    // The words are missing; the session still needs its answer.
  }

  let session = null;
  document.getElementById('stop').addEventListener('click', () => {
    if (session !== null) session.stop('computer');
    else invoke('desktop_screen_stop', { id: boot.id, why: 'computer' }).catch(() => {});
  });
  window.__qmScreenEnd = (why) => {
    if (session !== null) session.end(why);
  };

  try {
    const { stream, track, paint } = picture(frameRate(boot));
    session = runBanner({
      boot,
      invoke,
      connect: (iceServers) => new RTCPeerConnection({ iceServers }),
      addTrack: sendOnly(track, stream),
      paint,
    });
  } catch {
    // Without a picture there is nothing to answer with: the start fails now.
    invoke('desktop_screen_answer', { id: boot.id }).catch(() => {});
  }
}

try {
  main();
} catch {
  // The page stays as it is until the program closes it.
}
