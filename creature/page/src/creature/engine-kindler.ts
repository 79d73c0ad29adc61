// The being service's kindler over the page's engine module.
import { canonical_json } from '/vendor/artifact.js';
import * as engine from '../engine.js';
import type { Kindler } from './being-service.js';

export const engine_kindler: Kindler = {
  kindle_being: engine.kindle_being as never,
  kindle_house: engine.kindle_house as never,
  kindle_archive: engine.kindle_archive as never,
  receive_being: engine.receive_being as never,
  database_of: engine.database_of as never,
  canonical_json,
};
