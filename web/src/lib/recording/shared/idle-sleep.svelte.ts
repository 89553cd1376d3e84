// Whether the computer may go to sleep during the recording that runs: the desktop could not
// take its no-idle-sleep hold (no login manager on the system bus, or a refusal). The
// recording goes on all the same; the capture says so once, beside the live recording.
class IdleSleep {
	mayOccur = $state(false);
}

export const idleSleep = new IdleSleep();
