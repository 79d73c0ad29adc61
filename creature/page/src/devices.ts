// The system's sound devices that may be chosen; the browser lists
// "default" and "communications" again under other names.
export interface DeviceInfo { kind: string; deviceId: string }

export function devices_of<T extends DeviceInfo>(devices: readonly T[], kind: 'audioinput' | 'audiooutput'): T[] {
  return devices.filter((d) => d.kind === kind && typeof d.deviceId === 'string' && d.deviceId !== ''
    && d.deviceId !== 'default' && d.deviceId !== 'communications');
}
