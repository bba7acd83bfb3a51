// The korva web viewer: plays a wss play URL the way a ZLMP client does, in the browser.
// It makes an RSA key pair with WebCrypto (RSA-OAEP, SHA-1), sends the ZLMP handshake
// request with the public key (PKCS#1 PEM, as the relay reads it) in a binary WebSocket
// message, decrypts the media password the relay sends back sealed with that key, and
// counts what arrives: frames and I frames, the bit rate, and the latency from each
// frame's send stamp (the ZAV timestamp, microseconds of the sender's clock: on one host,
// the delay through the relay). A ping every 15 s keeps the link open.
//
// The video is decoded with WebCodecs: an I frame's media-info record names the codec (and
// the frame rate and size); for H.264 the decoder is configured with the avc1 codec string
// of the SPS in front of the IDR picture, and each access unit (Annex B) goes to it as one
// chunk, the pictures drawn into a canvas. A stream this browser cannot decode is said so
// on the page. The relay never decodes: this is the viewer's part.
//
// The figures are shown, kept in window.viewerState, and written as JSON into
// <pre id="state"> for tools that read the page. ?url=wss://... plays at once.
"use strict";

(() => {
  const HANDSHAKE_REQ = 0x0001;
  const HANDSHAKE_RES = 0x0002;
  const TRACE = 0x0003;
  const FRAME = 0x0102;
  const PASSWORD = 0x0103;
  const STREAM_STOP = 0x0306;
  const MAX_PLAY_DURATION = 0x0312;
  const PING = 0x0401;
  const PONG = 0x0402;
  const ZAV_AUDIO = 0xf9;
  const ZAV_I = 0xfa;
  const ZAV_P = 0xfb;
  const PING_EVERY_MS = 15000;
  const HISTORY_SECONDS = 60;
  // The media-info record (tag 0x10) and its codec byte.
  const EXT_MEDIA_INFO = 0x10;
  const CODEC_NONE = 0;
  const CODEC_H264 = 1;
  const CODEC_H265 = 2;
  // Chunks waiting in the decoder beyond which the page skips to the next I frame.
  const MAX_DECODE_QUEUE = 30;

  const $ = (id) => document.getElementById(id);

  function freshState() {
    return {
      state: "idle",
      url: "",
      mode: "",
      device: "",
      handshake: null, // the answer's result code
      serverKey: false,
      password: "none", // none, decrypted, failed, plain
      passwordLength: 0,
      passwordError: "",
      messages: 0,
      bytes: 0, // ZLMP messages, headers included (as zlmp-play counts)
      frames: 0,
      iFrames: 0,
      pFrames: 0,
      audioFrames: 0,
      otherFrames: 0,
      badFrames: 0,
      pongs: 0,
      traces: 0,
      mbitPerSecond: 0, // over the last whole second
      latencyMs: null, // of the last frame
      latencyP50Ms: null, // over the last whole second
      latencyMaxMs: null,
      history: [], // Mbit/s per second, oldest first
      closeCode: null,
      error: "",
      // The picture: what the media-info record says, the decoder's state and its figures.
      video: {
        codec: "", // "h264", "h265", "none" or the codec byte
        codecString: "", // the decoder's, e.g. avc1.42c01e
        fps: 0,
        width: 0,
        height: 0,
        status: "waiting", // waiting (for an I frame), decoding, unsupported, failed
        note: "",
        decoded: 0, // pictures drawn
        skipped: 0, // frames not given to the decoder (before an I frame, or behind)
        errors: 0,
      },
    };
  }

  const state = freshState();
  window.viewerState = state;
  let passwordText = ""; // kept off the page
  window.viewerPassword = () => passwordText;

  let ws = null;
  let keys = null;
  let pending = new Uint8Array(0);
  let pingTimer = null;
  let tickTimer = null;
  let secondBytes = 0;
  let secondLatencies = [];
  let videoDecoder = null;
  let decoderCodec = ""; // the codec string the decoder is configured with
  let needKey = true; // the decoder takes a delta frame only after a key frame
  let configuring = null; // a support check under way

  // ---- the public key in the form the relay reads: PKCS#1 "RSA PUBLIC KEY" ----------

  function derLength(b, i) {
    let n = b[i++];
    if (n < 0x80) return [n, i];
    const k = n & 0x7f;
    n = 0;
    for (let j = 0; j < k; j++) n = n * 256 + b[i++];
    return [n, i];
  }

  // SubjectPublicKeyInfo is SEQUENCE { AlgorithmIdentifier, BIT STRING { RSAPublicKey } }.
  function spkiToPkcs1(spki) {
    let i = 0;
    let n;
    if (spki[i++] !== 0x30) throw new Error("not a SubjectPublicKeyInfo");
    [n, i] = derLength(spki, i);
    if (spki[i++] !== 0x30) throw new Error("no algorithm identifier");
    [n, i] = derLength(spki, i);
    i += n;
    if (spki[i++] !== 0x03) throw new Error("no key bit string");
    [n, i] = derLength(spki, i);
    if (spki[i] !== 0) throw new Error("unexpected unused bits");
    return spki.subarray(i + 1, i + n);
  }

  function pem(label, der) {
    let bin = "";
    for (const b of der) bin += String.fromCharCode(b);
    const b64 = btoa(bin).replace(/.{64}/g, "$&\n").replace(/\n$/, "");
    return `-----BEGIN ${label}-----\n${b64}\n-----END ${label}-----\n`;
  }

  async function makeKeys() {
    const pair = await crypto.subtle.generateKey(
      { name: "RSA-OAEP", modulusLength: 2048, publicExponent: new Uint8Array([1, 0, 1]), hash: "SHA-1" },
      true,
      ["encrypt", "decrypt"],
    );
    const spki = new Uint8Array(await crypto.subtle.exportKey("spki", pair.publicKey));
    return { pair, pem: pem("RSA PUBLIC KEY", spkiToPkcs1(spki)) };
  }

  // ---- ZLMP messages -------------------------------------------------------------------

  function message(type, body) {
    const m = new Uint8Array(6 + body.length);
    const dv = new DataView(m.buffer);
    dv.setUint16(0, type);
    dv.setUint32(2, body.length);
    m.set(body, 6);
    return m;
  }

  const encoder = new TextEncoder();
  const decoder = new TextDecoder();

  function sendJSON(type, obj) {
    if (ws && ws.readyState === WebSocket.OPEN) ws.send(message(type, encoder.encode(JSON.stringify(obj))));
  }

  // A JSON body, without what some peers put after its closing brace.
  function bodyJSON(body) {
    const text = decoder.decode(body);
    return JSON.parse(text.slice(0, text.lastIndexOf("}") + 1));
  }

  function feed(chunk, nowMs) {
    let buf = chunk;
    if (pending.length) {
      buf = new Uint8Array(pending.length + chunk.length);
      buf.set(pending, 0);
      buf.set(chunk, pending.length);
    }
    let off = 0;
    while (buf.length - off >= 6) {
      const dv = new DataView(buf.buffer, buf.byteOffset + off, 6);
      const type = dv.getUint16(0);
      const len = dv.getUint32(2);
      if (buf.length - off < 6 + len) break;
      onMessage(type, buf.subarray(off + 6, off + 6 + len), nowMs);
      off += 6 + len;
    }
    pending = buf.slice(off);
  }

  function onMessage(type, body, nowMs) {
    state.messages++;
    state.bytes += 6 + body.length;
    secondBytes += 6 + body.length;
    switch (type) {
      case FRAME:
        onFrame(body, nowMs);
        break;
      case HANDSHAKE_RES: {
        const r = bodyJSON(body);
        state.handshake = r.result;
        state.serverKey = !!r.public_key;
        state.state = r.result === 0 ? "playing" : "refused";
        event(`handshake answered, result ${r.result}`, r.result === 0);
        break;
      }
      case PASSWORD:
        onPassword(body.slice());
        break;
      case PONG:
        state.pongs++;
        break;
      case TRACE:
        state.traces++;
        break;
      case STREAM_STOP:
        event("the stream has ended");
        break;
      case MAX_PLAY_DURATION:
        event("play-time limit reached");
        break;
      default:
        break;
    }
  }

  function onFrame(body, nowMs) {
    // ZAV: "zav", the frame type, the payload length, the timestamp (us), the extension size.
    if (body.length <= 17 || body[0] !== 0x7a || body[1] !== 0x61 || body[2] !== 0x76) {
      state.badFrames++;
      return;
    }
    const dv = new DataView(body.buffer, body.byteOffset, 17);
    const ts = dv.getUint32(8) * 4294967296 + dv.getUint32(12);
    state.frames++;
    switch (body[3]) {
      case ZAV_I:
        if (state.iFrames++ === 0) event("first I frame");
        break;
      case ZAV_P:
        state.pFrames++;
        break;
      case ZAV_AUDIO:
        state.audioFrames++;
        break;
      default:
        state.otherFrames++;
    }
    const latency = nowMs - ts / 1000;
    state.latencyMs = latency;
    secondLatencies.push(latency);
    if (body[3] === ZAV_I || body[3] === ZAV_P) onVideo(body, ts);
  }

  // ---- the picture ----------------------------------------------------------------------

  const CODEC_NAMES = { [CODEC_NONE]: "none", [CODEC_H264]: "h264", [CODEC_H265]: "h265" };

  // The media-info record of a frame, when it has one: codec, frame rate, width, height.
  function mediaInfo(body) {
    const extEnd = 17 + body[16];
    for (let i = 17; i + 2 <= extEnd && i + 2 <= body.length; ) {
      const tag = body[i];
      if (tag === EXT_MEDIA_INFO) {
        if (i + 9 > body.length) return null;
        const dv = new DataView(body.buffer, body.byteOffset + i, 9);
        return { codec: body[i + 2], fps: dv.getUint16(3), width: dv.getUint16(5), height: dv.getUint16(7) };
      }
      i += tag === 0x11 ? 6 : tag === 0x12 ? 7 : body[i + 1] + 2;
    }
    return null;
  }

  // The NAL units of an Annex B access unit, as [type, offset of the unit's header byte].
  function nalUnits(data) {
    const out = [];
    for (let i = 0; i + 3 < data.length; i++) {
      if (data[i] === 0 && data[i + 1] === 0 && data[i + 2] === 1) {
        out.push([data[i + 3] & 0x1f, i + 3]);
        i += 2;
      }
    }
    return out;
  }

  // "avc1." and the SPS's profile, constraint flags and level, in hex.
  function avc1CodecString(data) {
    const sps = nalUnits(data).find(([type]) => type === 7);
    if (!sps || sps[1] + 3 >= data.length) return "";
    const hex = (b) => b.toString(16).padStart(2, "0");
    const at = sps[1];
    return `avc1.${hex(data[at + 1])}${hex(data[at + 2])}${hex(data[at + 3])}`;
  }

  function unsupported(note) {
    if (state.video.status !== "unsupported") event(note, false);
    state.video.status = "unsupported";
    state.video.note = note;
    closeDecoder();
    render();
  }

  function closeDecoder() {
    if (videoDecoder && videoDecoder.state !== "closed") videoDecoder.close();
    videoDecoder = null;
    decoderCodec = "";
    needKey = true;
  }

  function onVideo(body, ts) {
    const v = state.video;
    const key = body[3] === ZAV_I;
    const data = body.subarray(17 + body[16]);
    if (key) {
      const info = mediaInfo(body);
      if (info) {
        v.codec = CODEC_NAMES[info.codec] || String(info.codec);
        v.fps = info.fps;
        v.width = info.width;
        v.height = info.height;
        if (info.codec !== CODEC_H264) {
          unsupported(
            info.codec === CODEC_NONE
              ? "no picture: this stream carries no coded video (filler data)"
              : `no picture: this page decodes H.264 only, the stream is ${v.codec.toUpperCase()}`,
          );
          return;
        }
      }
      if (typeof VideoDecoder === "undefined") {
        unsupported("no picture: this browser has no WebCodecs VideoDecoder");
        return;
      }
      const codec = avc1CodecString(data);
      if (!codec) {
        v.skipped++;
        return;
      }
      if (codec !== decoderCodec && !configuring) configure(codec);
    }
    if (!videoDecoder || videoDecoder.state !== "configured" || (needKey && !key)) {
      v.skipped++;
      return;
    }
    if (!key && videoDecoder.decodeQueueSize > MAX_DECODE_QUEUE) {
      // Behind: wait for the next I frame rather than grow the queue.
      needKey = true;
      v.skipped++;
      return;
    }
    try {
      // The frame's bytes are copied by the chunk: the message buffer may go.
      videoDecoder.decode(new EncodedVideoChunk({ type: key ? "key" : "delta", timestamp: ts, data }));
      needKey = false;
    } catch (e) {
      v.errors++;
      needKey = true;
    }
  }

  async function configure(codec) {
    const config = { codec, optimizeForLatency: true };
    configuring = codec;
    let ok = false;
    try {
      ok = (await VideoDecoder.isConfigSupported(config)).supported;
    } catch (e) {
      ok = false;
    }
    configuring = null;
    if (!ok) {
      unsupported(`no picture: this browser cannot decode ${codec}`);
      return;
    }
    closeDecoder();
    videoDecoder = new VideoDecoder({
      output: drawPicture,
      error: (e) => {
        state.video.errors++;
        state.video.status = "failed";
        state.video.note = `decoder: ${e.message}`;
        event(`video decoder failed: ${e.message}`, false);
        closeDecoder(); // a new one at the next I frame
      },
    });
    videoDecoder.configure(config);
    decoderCodec = codec;
    state.video.codecString = codec;
    state.video.status = "decoding";
    state.video.note = "";
    event(`decoding ${codec}`, true);
  }

  function drawPicture(frame) {
    const c = $("picture");
    if (c.width !== frame.displayWidth || c.height !== frame.displayHeight) {
      c.width = frame.displayWidth;
      c.height = frame.displayHeight;
    }
    c.getContext("2d").drawImage(frame, 0, 0);
    frame.close();
    if (state.video.decoded++ === 0) event("first picture", true);
  }

  async function onPassword(sealed) {
    if (!keys) {
      passwordText = decoder.decode(sealed);
      state.password = "plain";
      state.passwordLength = sealed.length;
      return;
    }
    try {
      const plain = new Uint8Array(await crypto.subtle.decrypt({ name: "RSA-OAEP" }, keys.pair.privateKey, sealed));
      passwordText = decoder.decode(plain);
      state.password = "decrypted";
      state.passwordLength = plain.length;
      event(`media password decrypted (${plain.length} bytes)`, true);
    } catch (e) {
      state.password = "failed";
      state.passwordError = String(e);
      event("media password: decryption failed", false);
    }
  }

  // ---- the connection ------------------------------------------------------------------

  async function play(url) {
    stop();
    Object.assign(state, freshState());
    passwordText = "";
    pending = new Uint8Array(0);
    state.url = url.replace(/token=[^&]*/, "token=...");
    let u;
    try {
      u = new URL(url);
      if (u.protocol !== "wss:" && u.protocol !== "ws:") throw new Error("not a ws or wss URL");
    } catch (e) {
      fatal(`bad URL: ${e.message}`);
      return;
    }
    const [, mode = "", device = ""] = u.pathname.split("/");
    state.mode = mode;
    state.device = decodeURIComponent(device);
    const token = u.searchParams.get("token") || "";
    state.state = "making keys";
    render();
    try {
      keys = await makeKeys();
    } catch (e) {
      fatal(`WebCrypto: ${e.message}`);
      return;
    }
    state.state = "connecting";
    render();
    const sock = new WebSocket(url);
    ws = sock;
    sock.binaryType = "arraybuffer";
    sock.onopen = () => {
      state.state = "handshake";
      event("connected");
      sendJSON(HANDSHAKE_REQ, { mode, stream_name: state.device, token, role: 0, public_key: keys.pem });
      pingTimer = setInterval(() => sendJSON(PING, { timeout: PING_EVERY_MS / 1000 }), PING_EVERY_MS);
    };
    sock.onmessage = (e) => {
      if (ws !== sock) return;
      const data = typeof e.data === "string" ? encoder.encode(e.data) : new Uint8Array(e.data);
      feed(data, performance.timeOrigin + performance.now());
    };
    sock.onerror = () => {
      if (ws === sock) state.error = "WebSocket error (certificate not trusted, or nobody listening?)";
    };
    sock.onclose = (e) => {
      if (ws !== sock) return;
      state.closeCode = e.code;
      state.state = "closed";
      event(`closed, code ${e.code}${e.reason ? ": " + e.reason : ""}`, e.code === 1000);
      cleanup();
      render();
    };
    tickTimer = setInterval(tick, 1000);
    $("stop").disabled = false;
  }

  function cleanup() {
    closeDecoder();
    clearInterval(pingTimer);
    clearInterval(tickTimer);
    pingTimer = tickTimer = null;
    $("stop").disabled = true;
  }

  function stop() {
    if (ws) {
      const s = ws;
      ws = null;
      s.close(1000);
      state.state = "stopped";
      event("stopped");
    }
    cleanup();
  }

  function fatal(text) {
    state.state = "failed";
    state.error = text;
    event(text, false);
    render();
  }

  // ---- figures -------------------------------------------------------------------------

  function tick() {
    state.mbitPerSecond = (secondBytes * 8) / 1e6;
    secondBytes = 0;
    if (secondLatencies.length) {
      const s = secondLatencies.sort((a, b) => a - b);
      state.latencyP50Ms = s[Math.floor(s.length / 2)];
      state.latencyMaxMs = s[s.length - 1];
    }
    secondLatencies = [];
    state.history.push(state.mbitPerSecond);
    if (state.history.length > HISTORY_SECONDS) state.history.shift();
    render();
    draw();
  }

  function event(text, ok) {
    const li = document.createElement("li");
    li.textContent = `${new Date().toLocaleTimeString()} ${text}`;
    if (ok === true) li.className = "ok";
    if (ok === false) li.className = "bad";
    $("events").prepend(li);
  }

  const ms = (v) => (v === null ? "-" : `${v.toFixed(1)} ms`);

  function render() {
    $("f-state").textContent = state.state + (state.error ? ` (${state.error})` : "");
    $("f-stream").textContent = state.mode ? `${state.mode} ${state.device}` : "-";
    $("f-handshake").textContent =
      state.handshake === null ? "-" : `result ${state.handshake}${state.serverKey ? ", relay key received" : ""}`;
    $("f-password").textContent =
      state.password === "none"
        ? "-"
        : state.password === "failed"
          ? "decryption failed"
          : `${state.password}, ${state.passwordLength} bytes`;
    $("f-frames").textContent = state.frames;
    $("f-iframes").textContent = state.iFrames;
    $("f-pa").textContent = `${state.pFrames} / ${state.audioFrames}`;
    $("f-bitrate").textContent = `${state.mbitPerSecond.toFixed(2)} Mbit/s`;
    $("f-latency").textContent =
      state.latencyP50Ms === null ? "-" : `p50 ${ms(state.latencyP50Ms)}, max ${ms(state.latencyMaxMs)}`;
    $("f-bytes").textContent = `${(state.bytes / 1e6).toFixed(2)} MB in ${state.messages} messages`;
    const v = state.video;
    $("f-video").textContent = v.codec
      ? `${v.codecString || v.codec} ${v.width}x${v.height}, ${v.fps} fps`
      : "-";
    $("f-decoded").textContent = v.status === "decoding" ? `${v.decoded} pictures` : v.status;
    $("video-note").hidden = !v.note;
    $("video-note").textContent = v.note;
    $("state").textContent = JSON.stringify(state);
  }

  function draw() {
    const c = $("plot");
    const g = c.getContext("2d");
    const w = c.width;
    const h = c.height;
    const pad = 30;
    g.clearRect(0, 0, w, h);
    const top = Math.max(1, ...state.history) * 1.2;
    g.strokeStyle = "#dde2e7";
    g.fillStyle = "#4a5562";
    g.font = "11px sans-serif";
    for (let k = 0; k <= 4; k++) {
      const y = h - pad / 2 - ((h - pad) * k) / 4;
      g.beginPath();
      g.moveTo(pad, y);
      g.lineTo(w - 4, y);
      g.stroke();
      g.fillText(((top * k) / 4).toFixed(1), 2, y + 4);
    }
    g.fillText("-60 s", pad, h - 2);
    g.fillText("now", w - 26, h - 2);
    if (!state.history.length) return;
    const step = (w - pad - 4) / (HISTORY_SECONDS - 1);
    const x0 = w - 4 - step * (state.history.length - 1);
    g.strokeStyle = "#2f6fdf";
    g.lineWidth = 2;
    g.beginPath();
    state.history.forEach((v, i) => {
      const x = x0 + i * step;
      const y = h - pad / 2 - ((h - pad) * v) / top;
      if (i === 0) g.moveTo(x, y);
      else g.lineTo(x, y);
    });
    g.stroke();
  }

  $("connect").addEventListener("submit", (e) => {
    e.preventDefault();
    play($("url").value.trim());
  });
  $("stop").addEventListener("click", () => {
    stop();
    render();
  });

  render();
  draw();
  const start = new URLSearchParams(location.search).get("url");
  if (start) {
    $("url").value = start;
    play(start);
  }
})();
