// Printer documents for the development printers file. Each printer gets an
// address of its own in the loopback range where nothing answers, so the
// agent watches it and reports it offline without leaving this machine.
export function devPrinter(n, name, { kind = 'creality' } = {}) {
  const doc = {
    id: `printer-${n}`,
    isInFarm: true,
    isMonitored: true,
    customName: name,
    ipAddress: `127.77.9.${n}`,
  };
  if (kind === 'bambu') {
    return { ...doc, networkType: 'Bambu Lab (MQTT)', accessCode: '12345678', serialNumber: `01S00TEST${n}` };
  }
  return { ...doc, networkType: 'Creality (K1, K1 Max, Ender-3 V3)' };
}
