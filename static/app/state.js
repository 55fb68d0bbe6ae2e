// What the page shows now: one record owned by the page, handed to the views.

export function newState() {
  return {
    servers: [],
    gateway: null,  // the gateway of the sensor tabs
    sensor: null,   // the sensor of the detail view
    view: 'overview',  // 'overview', 'sensor' or 'status'
    history: { mode: 'range', days: 7, date: null },
    // The 24-hour series of the detail view's sensor, kept current between refreshes.
    recent: { key: null, series: null },
  };
}

// Makes the gateway's first sensor current; a gateway without sensors keeps the
// sensor that was current.
export function selectGateway(state, gateway) {
  state.gateway = gateway;
  const sensors = gateway.sensors || [];
  if (sensors.length > 0) state.sensor = sensors[0];
}

// Shows the sensor of that key in the detail view; false when no gateway has it.
export function selectSensorByKey(state, key) {
  for (const gateway of state.servers) {
    const sensor = (gateway.sensors || []).find((s) => s.key === key);
    if (sensor) {
      state.gateway = gateway;
      state.sensor = sensor;
      state.view = 'sensor';
      return true;
    }
  }
  return false;
}
