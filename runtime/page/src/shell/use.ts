// Views read the framework-free stores through this hook.
import { useEffect, useState } from "preact/hooks";
import type { Store } from "../account/rules";

export function useStore<S>(store: Store<S>): S {
  const [s, set] = useState(store.snapshot());
  useEffect(() => {
    set(store.snapshot());
    return store.subscribe(set);
  }, [store]);
  return s;
}
