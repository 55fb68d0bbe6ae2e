// Gateways as the API lists them: how the page names them and tells them apart.

function gatewayAddress(gateway) {
  return (gateway.connection_type === 'serial' ? gateway.serial_device : gateway.ip) || '';
}

export function gatewayLabel(gateway) {
  if (gateway.name) return gateway.name;
  if (gateway.connection_type === 'serial') return gateway.serial_device || '';
  return gateway.ip + ':' + gateway.port;
}

// Gateways of one address (a device server's ports) differ by their port.
export function gatewayId(gateway) {
  return gateway.connection_type === 'serial' ? gatewayAddress(gateway) : gateway.ip + ':' + gateway.port;
}

function gatewayOfSensorKey(servers, key) {
  return servers.find((g) => (g.sensors || []).some((s) => s.key === key)) || null;
}

// The gateway column of the status table: its name and address.
export function gatewayCellText(servers, record) {
  const gateway = gatewayOfSensorKey(servers, record.key);
  if (!gateway) return record.ip;
  const address = gatewayAddress(gateway);
  return gateway.name ? gateway.name + ' (' + address + ')' : address;
}
