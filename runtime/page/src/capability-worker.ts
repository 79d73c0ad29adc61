// Module worker of the capability check: answers, and tries the origin-private
// file system's synchronous access handle, which only workers have.
self.onmessage = async () => {
  let syncHandle = "absent";
  try {
    const root = await navigator.storage.getDirectory();
    const file = await root.getFileHandle("capability.bin", { create: true });
    const h = await (file as unknown as { createSyncAccessHandle(): Promise<{ close(): void }> }).createSyncAccessHandle();
    h.close();
    syncHandle = "ok";
  } catch (e) {
    syncHandle = "error: " + String(e);
  }
  (self as unknown as Worker).postMessage({ module_worker: true, opfs_sync_handle: syncHandle });
};
