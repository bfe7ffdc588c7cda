// The player's AudioWorklet: plays the frames the worker sends (16-bit
// interleaved stereo at the context's rate, which is the song's), asking for
// more while it holds less than half a second, and tells the page where it is.
//
// From the page (its port): {type: "feed", port} (the worker's end),
// {type: "play", playing}. To the page: {type: "position", position, playing, ended}.
class MelkoraPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.feed = null;
    this.generation = -1;
    this.queue = [];       // Int16Arrays of frames, the first read from `offset` values in
    this.offset = 0;
    this.buffered = 0;     // frames in the queue
    this.requested = 0;    // frames asked for and not yet come
    this.ended = false;    // the stream gave fewer frames than asked: nothing after these
    this.position = 0;     // the song's frame that plays next
    this.playing = false;
    this.reported = 0;
    this.port.onmessage = (event) => {
      const msg = event.data;
      if (msg.type === "feed") {
        this.feed = msg.port;
        this.feed.onmessage = (e) => this.onFeed(e.data);
      } else if (msg.type === "play") {
        this.playing = msg.playing;
        this.report();
      }
    };
  }

  onFeed(msg) {
    if (msg.type === "reset") {
      this.generation = msg.generation;
      this.queue = [];
      this.offset = 0;
      this.buffered = 0;
      this.requested = 0;
      this.ended = false;
      this.position = msg.position;
      this.report();
      this.ask();
    } else if (msg.type === "frames" && msg.generation === this.generation) {
      this.requested -= msg.asked;
      const frames = msg.samples.length / 2;
      if (frames > 0) {
        this.queue.push(msg.samples);
        this.buffered += frames;
      }
      if (frames < msg.asked) this.ended = true;
    }
  }

  ask() {
    if (!this.feed || this.ended || this.generation < 0) return;
    const want = Math.floor(sampleRate / 2) - this.buffered - this.requested;
    if (want >= 2048) {
      this.requested += want;
      this.feed.postMessage({ type: "need", generation: this.generation, frames: want });
    }
  }

  report() {
    this.port.postMessage({
      type: "position",
      position: this.position,
      playing: this.playing,
      ended: this.ended && this.buffered === 0,
    });
  }

  process(inputs, outputs) {
    const out = outputs[0];
    const left = out[0];
    const right = out.length > 1 ? out[1] : null;
    for (let i = 0; i < left.length; ++i) {
      let l = 0;
      let r = 0;
      if (this.playing && this.queue.length > 0) {
        const block = this.queue[0];
        l = block[this.offset] / 32768;
        r = block[this.offset + 1] / 32768;
        this.offset += 2;
        this.buffered -= 1;
        this.position += 1;
        if (this.offset >= block.length) {
          this.queue.shift();
          this.offset = 0;
        }
      }
      left[i] = l;
      if (right) right[i] = r;
    }
    this.ask();
    if (currentFrame - this.reported >= sampleRate / 20) {
      this.reported = currentFrame;
      this.report();
    }
    return true;
  }
}

registerProcessor("melkora-player", MelkoraPlayer);
