// The world of this build: none. The world client replaces this file; until
// then the page refuses to start ("BRINDLOW_SIMULATION_BUILD").
export async function load_edition() {
  return null;
}

function absent() {
  throw new Error('BRINDLOW_SIMULATION_BUILD');
}

export const create_house_journal = absent;
export const create_simulation = absent;
export const prepare_simulation = absent;
export const create_residence = absent;
export const create_nursery = absent;
export const create_nursery_views = absent;
