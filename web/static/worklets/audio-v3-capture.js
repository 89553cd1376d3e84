// Audio worklet "audio-v3-capture": mixes each render quantum to mono, posts its level and
// the block (transferred), and answers a stop with "stopped" after every block already sent.
class AudioV3CaptureProcessor extends AudioWorkletProcessor {
	constructor() {
		super();
		this.stopped = false;
		this.port.onmessage = (event) => {
			if (this.stopped || !event.data || event.data.type !== 'stop') return;
			this.stopped = true;
			this.port.postMessage({ type: 'stopped' });
		};
	}

	process(inputs) {
		if (this.stopped) return false;
		const channels = inputs[0];
		if (!channels || channels.length === 0 || !channels[0] || channels[0].length === 0) return true;
		// The input buffers are reused for the next quantum: always copy.
		const length = channels[0].length;
		const mono = new Float32Array(length);
		if (channels.length === 1) mono.set(channels[0]);
		else {
			for (const channel of channels) for (let i = 0; i < length; i++) mono[i] += channel[i];
			for (let i = 0; i < length; i++) mono[i] /= channels.length;
		}
		let sum = 0;
		for (let i = 0; i < length; i++) sum += mono[i] * mono[i];
		this.port.postMessage({ type: 'level', level: Math.sqrt(sum / length) });
		this.port.postMessage({ type: 'audio', samples: mono.buffer }, [mono.buffer]);
		return true;
	}
}

registerProcessor('audio-v3-capture', AudioV3CaptureProcessor);
