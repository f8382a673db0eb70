// The JSON shapes the tray program hands to the page's four entry points: every
// key, in the order the program writes it, with the kind of its value. A value
// from a fixture or from the program itself can be checked against it.
const text = 'text';
const optionalText = 'text or null';
const flag = 'flag';
const count = 'count';

const APP_CARD = {
  id: text, name: text, category: text, summary: text, status: text, tone: ['busy', 'ready', 'off'],
  address: text, open: ['Start and open', 'Open', 'Install and open'], installed: flag, reviewed: flag,
  own: flag, from: text, uses: text, helpers: count, canOpen: flag, canStop: flag, canRemove: flag,
  canForget: flag, passwords: flag, lesson: text, canModel: flag, canBackup: flag,
};
const UPDATE = { version: text, busy: flag, waiting: flag, problem: optionalText };
const SHELF_OFFER = {
  file: text, address: text, own: flag, from: text, trust: text, id: optionalText, name: optionalText,
  category: optionalText, summary: optionalText, helpers: count, shows: optionalText,
  state: ['new', 'added', 'changed', 'refused'], problem: optionalText,
};
const SHELF_REPORT = { address: text, name: optionalText, problem: optionalText, recipes: [SHELF_OFFER] };

export const SHAPES = {
  PageState: {
    version: text, note: text, runtime: text, runtimeOk: 'flag or null', terminal: flag, setup: flag,
    desktop: ['open', 'page', ''], apps: [APP_CARD], shelves: count, update: { nullable: UPDATE },
  },
  ShelvesReport: { problem: optionalText, shelves: [SHELF_REPORT] },
  RecipeOutcome: {
    either: [
      { kind: ['preview', 'add'], ok: [true], name: text, shows: text, warning: text, replaces: flag },
      { kind: ['preview', 'add'], ok: [false], error: text },
    ],
  },
  MadePasswords: { name: text, file: text, items: [{ key: text, value: text }] },
};

function kindErrors(shape, value, where) {
  if (shape === text) return typeof value === 'string' ? [] : [`${where}: not a text`];
  if (shape === optionalText) return value === null || typeof value === 'string' ? [] : [`${where}: not a text or null`];
  if (shape === flag) return typeof value === 'boolean' ? [] : [`${where}: not a flag`];
  if (shape === 'flag or null') return value === null || typeof value === 'boolean' ? [] : [`${where}: not a flag or null`];
  if (shape === count) return Number.isInteger(value) && value >= 0 ? [] : [`${where}: not a count`];
  if (Array.isArray(shape) && typeof shape[0] === 'object') {
    if (!Array.isArray(value)) return [`${where}: not an array`];
    return value.flatMap((item, index) => kindErrors(shape[0], item, `${where}[${index}]`));
  }
  if (Array.isArray(shape)) return shape.includes(value) ? [] : [`${where}: ${JSON.stringify(value)} is not one of ${JSON.stringify(shape)}`];
  if (shape.nullable) return value === null ? [] : kindErrors(shape.nullable, value, where);
  if (shape.either) {
    const tries = shape.either.map((one) => kindErrors(one, value, where));
    return tries.some((errors) => errors.length === 0) ? [] : tries.flat();
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) return [`${where}: not an object`];
  const keys = Object.keys(value).join(',');
  const wanted = Object.keys(shape).join(',');
  if (keys !== wanted) return [`${where}: keys ${keys}, not ${wanted}`];
  return Object.keys(shape).flatMap((key) => kindErrors(shape[key], value[key], `${where}.${key}`));
}

// The sentences that say where a value departs from its shape; none when it fits.
export function shapeErrors(name, value) {
  return kindErrors(SHAPES[name], value, name);
}
