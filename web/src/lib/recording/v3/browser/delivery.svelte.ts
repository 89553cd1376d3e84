const state = $state({ inFlight: 0 });
export const backgroundDelivery = {
	get inFlightCount(): number {
		return state.inFlight;
	}
};
