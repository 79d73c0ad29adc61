// Types of the engine's kit, served by the client under /vendor/ and never bundled.
export declare function bind_unit(source: string, key: string): string;
export declare function checked_key(key: unknown): string;
export declare function module_of(text: string): unknown;
export declare function open_session(engine: unknown, key: string): any;
export declare function remember_key<E>(engine: E, key: string): E;
export declare function run_unit(unit: string, engine: unknown): unknown;
export declare function session(engine: unknown): any;
