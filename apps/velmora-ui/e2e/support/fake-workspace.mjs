// The cloud work space, faked for browser journeys: the service web API's
// work-space routes and the storage behind signed addresses, as two HTTP
// servers on 127.0.0.1 (ports the OS picks). The page reaches the API only
// through the fake application's `api_request` (FakeApp's `apiUrl` is
// `ws.apiUrl`); file bytes go from the page straight to the storage origin,
// cross-origin, as in the window.
//
//   import { startFakeWorkspace } from './support/fake-workspace.mjs';
//   const ws = await startFakeWorkspace({ permissions, plainRoutes: identity.routes() });
//   const app = new FakeStudio({ apiUrl: ws.apiUrl });
//   const session = await harness.open(app, '/files', { storageOrigins: [ws.storageOrigin] });
//   … ws.files, ws.sparks, ws.requests, ws.storageLog, ws.bytesOf(id)
//   await ws.close();
//
// Routes are tables keyed "METHOD /path/:param" (exact paths win over
// patterns). A handler gets { params, query, body, req, ws } and answers
// [status, body] (or a promise of it); throwing an HttpError answers its
// status. `ws.addRoutes(table)` adds or replaces routes, so later screens
// (projects, collections, masters) bring their own tables; `plainRoutes`
// takes tables in startFakeApi's form ((req, rawBody) => [status, body]).
//
// What the API enforces, as a strict server would:
// - 400 for bad paging (`limit` 1..100, `offset` ≥ 0, integers), an `orderBy`
//   the list does not sort by, an `orderDir` other than asc/desc, and a
//   missing `workspaceId` where one is required;
// - 403 for a work space that is not the user's (`workspaces`);
// - 404 for unknown ids; 409 for a view or download address of a file that
//   is not completed, a restore of a file outside the recycle bin, and a
//   part address of an upload that is not open;
// - complete-multipart refuses parts listed out of order or twice, a listed
//   ETag that is not the stored part's (quoted), any part 1..n that is not
//   stored (listed now or stored before, which is how a resumed upload
//   completes), a part other than the last shorter than the part size, and
//   bytes whose SHA-256 is not the `contentHash` given at the start;
// - upload status and pending uploads count the parts actually stored;
//   list replies carry the true `total` of all matches.
//
// The storage: PUT addresses are single-use and expire (`signedTtlMs`), need
// the signed Content-Type exactly, and answer CORS preflights; the ETag (the
// MD5 of the bytes, unquoted) is exposed to the page. View and download
// addresses (GET) may be used until they expire, since media elements read
// in ranges.
//
// One-shot faults: `ws.failNext(key, status, body)` (the next API request on
// that route), `ws.holdNext(key)` (held until the returned function runs),
// `ws.storageFault({ part, status, hideEtag, hold })` (the next matching PUT;
// `hold` returns a release function), `ws.storageDown = true` (every
// storage connection is dropped), and `rejectBridgeOnce(app, pathPrefix,
// error)` (the fake application's `api_request` rejects once, as a failed
// command does).
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import { createServer } from 'node:http';

export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export const WORKSPACE_USER_ID = '0190f2a4-7c1e-7b3a-9d2e-5f6a7b8c9d0e';
export const DEFAULT_PERMISSIONS = [
  { action: 'manage', subject: 'File' },
  { action: 'manage', subject: 'Spark' },
];

const MiB = 1024 * 1024;
const FILE_ORDER = ['createdAt', 'name', 'size', 'uploadedAt', 'updatedAt'];
const TRASH_ORDER = ['deletedAt', 'name', 'size', 'createdAt'];
const SPARK_ORDER = ['createdAt', 'updatedAt', 'title'];

const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const md5 = (bytes) => createHash('md5').update(bytes).digest('hex');

export async function startFakeWorkspace({
  routes = {},
  plainRoutes = {},
  permissions = DEFAULT_PERMISSIONS,
  workspaces = [{ id: 'w1', name: 'Main Studio', tenantId: 't1', ownerId: WORKSPACE_USER_ID }],
  tenants = [{ id: 't1', name: 'Ada', slug: 'ada', ownerId: WORKSPACE_USER_ID }],
  quotaBytes = 50 * 1024 ** 3,
  signedTtlMs = 10 * 60 * 1000,
} = {}) {
  const ws = {
    files: new Map(),
    sparks: new Map(),
    requests: [],
    storageLog: [],
    permissions,
    workspaces,
    tenants,
    storageDown: false,
    signed: new Map(),
    faults: [],
    storageFaults: [],
    table: {},
  };

  // -- helpers ---------------------------------------------------------------

  const now = () => new Date().toISOString();
  const ownWorkspace = (id, required = true) => {
    if (id === undefined || id === null || id === '') {
      if (required) throw new HttpError(400, 'workspaceId is required');
      return null;
    }
    if (!ws.workspaces.some((w) => w.id === id)) throw new HttpError(403, 'Not your workspace');
    return id;
  };
  const fileOf = (id) => {
    const file = ws.files.get(id);
    if (!file) throw new HttpError(404, 'File not found');
    ownWorkspace(file.workspaceId);
    return file;
  };
  const paging = (query, orderFields, defaultOrder) => {
    const int = (name, fallback, min, max) => {
      if (query[name] === undefined) return fallback;
      if (!/^\d+$/.test(query[name])) throw new HttpError(400, `${name} must be an integer`);
      const n = Number(query[name]);
      if (n < min || n > max) throw new HttpError(400, `${name} out of range`);
      return n;
    };
    const limit = int('limit', 20, 1, 100);
    const offset = int('offset', 0, 0, Number.MAX_SAFE_INTEGER);
    const orderBy = query.orderBy ?? defaultOrder;
    if (!orderFields.includes(orderBy)) throw new HttpError(400, `Cannot order by ${orderBy}`);
    const orderDir = query.orderDir ?? 'desc';
    if (orderDir !== 'asc' && orderDir !== 'desc') throw new HttpError(400, 'orderDir must be asc or desc');
    return { limit, offset, orderBy, orderDir };
  };
  const page = (rows, { limit, offset, orderBy, orderDir }) => {
    const sorted = [...rows].sort((a, b) => {
      const x = a[orderBy] ?? '';
      const y = b[orderBy] ?? '';
      const c = typeof x === 'number' && typeof y === 'number' ? x - y : String(x).localeCompare(String(y));
      return (orderDir === 'asc' ? c : -c) || a.id.localeCompare(b.id);
    });
    return { data: sorted.slice(offset, offset + limit).map(publicFile), total: rows.length };
  };
  const publicFile = (f) => {
    if (!f || !('uploadStatus' in f)) return f;
    const { bytes, multipart, contentHash, firstChunkHash, ...record } = f;
    return record;
  };
  const sign = (grant) => {
    const token = randomBytes(16).toString('hex');
    ws.signed.set(token, { ...grant, expires: Date.now() + signedTtlMs, used: false });
    const part = grant.part ? `&part=${grant.part}` : '';
    return `${ws.storageOrigin}/o/${encodeURIComponent(grant.fileId)}?sig=${token}${part}`;
  };
  const openUpload = (file) => {
    if (!file.multipart || file.multipart.aborted || file.uploadStatus === 'completed') throw new HttpError(409, 'No open upload');
    return file.multipart;
  };
  const storedParts = (file) => [...(file.multipart?.parts.keys() ?? [])].sort((a, b) => a - b);
  const newFile = (body, extra = {}) => {
    ownWorkspace(body.workspaceId);
    if (typeof body.filename !== 'string' || body.filename === '') throw new HttpError(400, 'filename is required');
    if (typeof body.contentType !== 'string' || body.contentType === '') throw new HttpError(400, 'contentType is required');
    if (!Number.isInteger(body.size) || body.size < 0) throw new HttpError(400, 'size must be a byte count');
    const file = {
      id: randomUUID(),
      workspaceId: body.workspaceId,
      name: body.filename,
      mimeType: body.contentType,
      size: body.size,
      uploadStatus: 'pending',
      createdAt: now(),
      updatedAt: now(),
      uploadedAt: null,
      deletedAt: null,
      bytes: null,
      ...extra,
    };
    ws.files.set(file.id, file);
    return file;
  };

  // -- the built-in routes ---------------------------------------------------

  const builtIn = {
    'GET /guardian/permissions/me': () => [200, { computedPermissions: ws.permissions }],
    'GET /id/me/context': () => [200, { tenants: ws.tenants, workspaces: ws.workspaces }],
    'GET /velmora/files/quota': () => {
      const live = [...ws.files.values()].filter((f) => f.uploadStatus === 'completed');
      const usedBytes = live.reduce((n, f) => n + f.size, 0);
      return [200, { usedBytes, quotaBytes, usedPercentage: Math.round((usedBytes / quotaBytes) * 100), fileCount: live.length }];
    },

    'GET /velmora/files': ({ query }) => {
      const p = paging(query, FILE_ORDER, 'createdAt');
      if (query.workspaceId !== undefined) ownWorkspace(query.workspaceId);
      const rows = [...ws.files.values()].filter(
        (f) =>
          !f.deletedAt &&
          (query.workspaceId === undefined ? ws.workspaces.some((w) => w.id === f.workspaceId) : f.workspaceId === query.workspaceId) &&
          (query.search === undefined || f.name.toLowerCase().includes(query.search.toLowerCase())) &&
          (query.uploadStatus === undefined || f.uploadStatus === query.uploadStatus) &&
          (query.mimeType === undefined || (f.mimeType ?? '').startsWith(query.mimeType)),
      );
      return [200, page(rows, p)];
    },
    'GET /velmora/files/trash': ({ query }) => {
      const p = paging(query, TRASH_ORDER, 'deletedAt');
      if (query.workspaceId !== undefined) ownWorkspace(query.workspaceId);
      const rows = [...ws.files.values()].filter(
        (f) => f.deletedAt && (query.workspaceId === undefined ? ws.workspaces.some((w) => w.id === f.workspaceId) : f.workspaceId === query.workspaceId),
      );
      return [200, page(rows, p)];
    },
    'POST /velmora/files/:id/presign-view': ({ params }) => {
      const file = fileOf(params.id);
      if (file.uploadStatus !== 'completed') throw new HttpError(409, 'File upload not completed');
      return [200, { url: sign({ fileId: file.id, method: 'GET' }), name: file.name, mimeType: file.mimeType }];
    },
    'POST /velmora/files/:id/presign-download': ({ params }) => {
      const file = fileOf(params.id);
      if (file.uploadStatus !== 'completed') throw new HttpError(409, 'File upload not completed');
      return [200, { url: sign({ fileId: file.id, method: 'GET', download: true }) }];
    },
    'DELETE /velmora/files/:id': ({ params }) => {
      const file = fileOf(params.id);
      file.deletedAt = now();
      return [200, { id: file.id }];
    },
    'POST /velmora/files/:id/restore': ({ params }) => {
      const file = fileOf(params.id);
      if (!file.deletedAt) throw new HttpError(409, 'File is not in the recycle bin');
      file.deletedAt = null;
      return [200, { id: file.id }];
    },
    'DELETE /velmora/files/:id/permanent': ({ params }) => {
      fileOf(params.id);
      ws.files.delete(params.id);
      return [200, { id: params.id }];
    },

    'POST /velmora/files/check-duplicate': ({ body }) => {
      ownWorkspace(body?.workspaceId);
      if (!/^[0-9a-f]{64}$/.test(body?.contentHash ?? '')) throw new HttpError(400, 'contentHash must be a SHA-256 text');
      const existing = [...ws.files.values()].find(
        (f) => f.workspaceId === body.workspaceId && !f.deletedAt && f.uploadStatus === 'completed' && f.contentHash === body.contentHash,
      );
      return [200, existing ? { isDuplicate: true, existingFile: { id: existing.id, name: existing.name, createdAt: existing.createdAt, path: `/${existing.name}` } } : { isDuplicate: false }];
    },
    'POST /velmora/files/upload/init': ({ body }) => {
      const file = newFile(body ?? {}, { uploadStatus: 'uploading' });
      return [200, { fileId: file.id, presignedUrl: sign({ fileId: file.id, method: 'PUT', contentType: file.mimeType }) }];
    },
    'PATCH /velmora/files/:id/complete': ({ params, body }) => {
      const file = fileOf(params.id);
      if (!file.bytes) throw new HttpError(409, 'Nothing stored');
      if (body?.actualSize !== file.bytes.length) throw new HttpError(400, `actualSize ${body?.actualSize} is not the stored ${file.bytes.length}`);
      Object.assign(file, { uploadStatus: 'completed', uploadedAt: now(), contentHash: sha256(file.bytes) });
      return [200, publicFile(file)];
    },
    'POST /velmora/files/upload/init-multipart': ({ body }) => {
      const b = body ?? {};
      if (!Number.isInteger(b.partSize) || b.partSize < 5 * MiB) throw new HttpError(400, 'partSize too small');
      if (!/^[0-9a-f]{64}$/.test(b.contentHash ?? '') || !/^[0-9a-f]{64}$/.test(b.firstChunkHash ?? '')) throw new HttpError(400, 'hashes must be SHA-256 texts');
      const file = newFile(b, {
        uploadStatus: 'uploading',
        contentHash: b.contentHash,
        firstChunkHash: b.firstChunkHash,
        multipart: {
          uploadId: randomUUID(),
          partSize: b.partSize,
          totalParts: Math.ceil(b.size / b.partSize),
          parts: new Map(),
          expiresAt: new Date(Date.now() + 7 * 24 * 3600 * 1000).toISOString(),
          aborted: false,
        },
      });
      return [200, { fileId: file.id, uploadId: file.multipart.uploadId }];
    },
    'POST /velmora/files/:id/upload/batch-part-urls': ({ params, body }) => {
      const file = fileOf(params.id);
      const upload = openUpload(file);
      const numbers = body?.partNumbers;
      if (!Array.isArray(numbers) || numbers.some((k) => !Number.isInteger(k) || k < 1 || k > upload.totalParts)) throw new HttpError(400, 'Bad part numbers');
      return [200, { parts: numbers.map((k) => ({ partNumber: k, presignedUrl: sign({ fileId: file.id, method: 'PUT', part: k, contentType: file.mimeType }) })) }];
    },
    'POST /velmora/files/:id/upload/complete-multipart': ({ params, body }) => {
      const file = fileOf(params.id);
      const upload = openUpload(file);
      const listed = body?.parts;
      if (!Array.isArray(listed)) throw new HttpError(400, 'parts is required');
      for (let i = 0; i < listed.length; i++) {
        const { partNumber, etag } = listed[i] ?? {};
        if (i > 0 && !(partNumber > listed[i - 1].partNumber)) throw new HttpError(400, 'Parts must be listed in ascending order, once each');
        const stored = upload.parts.get(partNumber);
        if (!stored) throw new HttpError(400, `Part ${partNumber} was never stored`);
        if (etag !== `"${stored.etag}"`) throw new HttpError(400, `Wrong ETag for part ${partNumber}`);
      }
      const pieces = [];
      for (let k = 1; k <= upload.totalParts; k++) {
        const stored = upload.parts.get(k);
        if (!stored) throw new HttpError(400, `Part ${k} is missing`);
        if (k < upload.totalParts && stored.bytes.length !== upload.partSize) throw new HttpError(400, `Part ${k} is shorter than the part size`);
        pieces.push(stored.bytes);
      }
      const bytes = Buffer.concat(pieces);
      if (bytes.length !== file.size) throw new HttpError(400, `Stored ${bytes.length} bytes, announced ${file.size}`);
      if (sha256(bytes) !== file.contentHash) throw new HttpError(400, 'Content hash mismatch');
      Object.assign(file, { bytes, uploadStatus: 'completed', uploadedAt: now() });
      upload.parts.clear();
      return [200, publicFile(file)];
    },
    'POST /velmora/files/:id/upload/abort': ({ params }) => {
      const file = fileOf(params.id);
      const upload = openUpload(file);
      upload.aborted = true;
      upload.parts.clear();
      file.uploadStatus = 'aborted';
      return [200, {}];
    },
    'POST /velmora/files/:id/upload/validate-resume': ({ params, body }) => {
      const file = fileOf(params.id);
      openUpload(file);
      return [200, body?.firstChunkHash === file.firstChunkHash ? { valid: true } : { valid: false, message: 'The file does not match the original upload' }];
    },
    'GET /velmora/files/:id/upload/status': ({ params }) => {
      const file = fileOf(params.id);
      const upload = file.multipart;
      const open = !!upload && !upload.aborted && file.uploadStatus !== 'completed' && Date.parse(upload.expiresAt) > Date.now();
      return [200, { canResume: open, uploadedParts: storedParts(file), totalParts: upload?.totalParts ?? 1, partSize: upload?.partSize ?? file.size }];
    },
    'GET /velmora/files/workspace/:workspaceId/pending-uploads': ({ params }) => {
      ownWorkspace(params.workspaceId);
      const open = [...ws.files.values()].filter(
        (f) => f.workspaceId === params.workspaceId && f.multipart && !f.multipart.aborted && f.uploadStatus === 'uploading',
      );
      return [
        200,
        {
          total: open.length,
          data: open.map((f) => ({
            id: f.id,
            name: f.name,
            size: f.size,
            createdAt: f.createdAt,
            metadata: {
              uploadedParts: f.multipart.parts.size,
              totalParts: f.multipart.totalParts,
              partSize: f.multipart.partSize,
              uploadId: f.multipart.uploadId,
              uploadExpiresAt: f.multipart.expiresAt,
            },
          })),
        },
      ];
    },

    'GET /velmora/sparks': ({ query }) => {
      const p = paging(query, SPARK_ORDER, 'createdAt');
      ownWorkspace(query.workspaceId);
      if (query.hasRecording !== undefined && !['true', 'false'].includes(query.hasRecording)) throw new HttpError(400, 'hasRecording must be true or false');
      const rows = [...ws.sparks.values()].filter(
        (s) =>
          s.workspaceId === query.workspaceId &&
          (query.search === undefined || s.title.toLowerCase().includes(query.search.toLowerCase())) &&
          (query.hasRecording === undefined || (query.hasRecording === 'true') === !!s.recordingId),
      );
      return [200, page(rows, p)];
    },
    'GET /velmora/sparks/:id': ({ params }) => [200, sparkOf(params.id)],
    'POST /velmora/sparks': ({ body }) => {
      const b = body ?? {};
      ownWorkspace(b.workspaceId);
      if (typeof b.title !== 'string' || b.title.trim() === '') throw new HttpError(400, 'title is required');
      if (b.recordingId) {
        const file = fileOf(b.recordingId);
        if (file.uploadStatus !== 'completed') throw new HttpError(409, 'Recording upload not completed');
      }
      const spark = {
        id: randomUUID(),
        workspaceId: b.workspaceId,
        title: b.title,
        content: b.content ?? null,
        metadata: b.metadata ?? {},
        recordingId: b.recordingId ?? null,
        createdAt: now(),
        updatedAt: now(),
      };
      ws.sparks.set(spark.id, spark);
      return [201, spark];
    },
    'PUT /velmora/sparks/:id': ({ params, body }) => {
      const spark = sparkOf(params.id);
      if (typeof body?.title !== 'string' || body.title.trim() === '') throw new HttpError(400, 'title is required');
      Object.assign(spark, { title: body.title, content: body.content ?? null, metadata: body.metadata ?? {}, updatedAt: now() });
      return [200, spark];
    },
    'DELETE /velmora/sparks/:id': ({ params }) => {
      sparkOf(params.id);
      ws.sparks.delete(params.id);
      return [200, {}];
    },
  };
  const sparkOf = (id) => {
    const spark = ws.sparks.get(id);
    if (!spark) throw new HttpError(404, 'Spark not found');
    ownWorkspace(spark.workspaceId);
    return spark;
  };

  ws.addRoutes = (table) => Object.assign(ws.table, table);
  ws.addRoutes(builtIn);
  for (const [key, handler] of Object.entries(plainRoutes)) ws.table[key] = ({ req, raw }) => handler(req, raw);
  ws.addRoutes(routes);

  const match = (method, path) => {
    const exact = ws.table[`${method} ${path}`];
    if (exact) return { handler: exact, params: {} };
    const parts = path.split('/');
    for (const [key, handler] of Object.entries(ws.table)) {
      const [m, pattern] = key.split(' ');
      const want = pattern.split('/');
      if (m !== method || want.length !== parts.length || !pattern.includes(':')) continue;
      const params = {};
      if (want.every((w, i) => (w.startsWith(':') ? ((params[w.slice(1)] = decodeURIComponent(parts[i])), parts[i] !== '') : w === parts[i]))) {
        return { handler, params, pattern };
      }
    }
    return null;
  };

  // -- faults ----------------------------------------------------------------

  /** The next API request on `key` ("METHOD /path/:param") answers `status` with `body`. */
  ws.failNext = (key, status, body = { message: `Injected ${status}` }) => ws.faults.push({ key, status, body });
  /** Holds the next API request on `key` until the returned function runs. */
  ws.holdNext = (key) => {
    let release;
    const gate = new Promise((ok) => (release = ok));
    ws.faults.push({ key, gate });
    return () => release();
  };
  /**
   * The next PUT of `part` (or of a whole file, part null) gets the fault; `hold` returns a release function:
   * `release()` lets the PUT go on, `release('drop')` cuts its connection.
   */
  ws.storageFault = ({ part = null, status, hideEtag = false, hold = false }) => {
    const fault = { part, status, hideEtag };
    if (hold) {
      let release;
      fault.gate = new Promise((ok) => (release = ok));
      ws.storageFaults.push(fault);
      return (how) => release(how);
    }
    ws.storageFaults.push(fault);
    return () => undefined;
  };
  const takeFault = (list, test) => {
    const i = list.findIndex(test);
    return i < 0 ? null : list.splice(i, 1)[0];
  };

  // -- the API server --------------------------------------------------------

  const api = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const raw = Buffer.concat(chunks).toString('utf8');
      const url = new URL(req.url, 'http://127.0.0.1');
      const query = Object.fromEntries(url.searchParams);
      let body = null;
      try {
        body = raw ? JSON.parse(raw) : null;
      } catch {
        body = undefined;
      }
      const found = match(req.method, url.pathname);
      const key = found ? (found.pattern ? `${req.method} ${found.pattern}` : `${req.method} ${url.pathname}`) : null;
      ws.requests.push({ method: req.method, path: url.pathname, query, body, key, auth: req.headers.authorization ?? null });
      let status = 404;
      let reply = { message: 'Not found' };
      try {
        const fault = key && takeFault(ws.faults, (f) => f.key === key);
        if (fault?.gate) await fault.gate;
        if (fault && !fault.gate) [status, reply] = [fault.status, fault.body];
        else if (body === undefined) [status, reply] = [400, { message: 'Body is not JSON' }];
        else if (found) [status, reply] = await found.handler({ params: found.params, query, body, req, raw, ws });
      } catch (e) {
        status = e instanceof HttpError ? e.status : 500;
        reply = { message: e.message };
      }
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(reply === undefined ? '' : JSON.stringify(reply));
    });
  });

  // -- the storage server ----------------------------------------------------

  const storage = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const origin = req.headers.origin;
    const entry = { method: req.method, path: url.pathname, part: url.searchParams.get('part'), status: 0, size: 0, contentType: req.headers['content-type'] ?? null };
    ws.storageLog.push(entry);
    if (ws.storageDown) {
      req.socket.destroy();
      return;
    }
    const cors = origin ? { 'Access-Control-Allow-Origin': origin, Vary: 'Origin' } : {};
    const answer = (status, headers = {}, body = '') => {
      entry.status = status;
      res.writeHead(status, { ...cors, ...headers });
      res.end(body);
    };
    if (req.method === 'OPTIONS') {
      answer(204, { 'Access-Control-Allow-Methods': 'PUT, GET', 'Access-Control-Allow-Headers': 'Content-Type', 'Access-Control-Max-Age': '600' });
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const bytes = Buffer.concat(chunks);
      entry.size = bytes.length;
      const grant = ws.signed.get(url.searchParams.get('sig') ?? '');
      const fileId = decodeURIComponent(url.pathname.replace(/^\/o\//, ''));
      if (!grant || grant.fileId !== fileId || grant.method !== req.method || String(grant.part ?? '') !== (url.searchParams.get('part') ?? '')) {
        return answer(403, { 'Content-Type': 'text/plain' }, 'SignatureDoesNotMatch');
      }
      if (grant.expires < Date.now()) return answer(403, { 'Content-Type': 'text/plain' }, 'Request has expired');
      if (grant.method === 'GET') return serveObject(fileId, grant, req, answer);
      if (grant.used) return answer(403, { 'Content-Type': 'text/plain' }, 'Signed address already used');
      if (req.headers['content-type'] !== grant.contentType) return answer(403, { 'Content-Type': 'text/plain' }, 'Content-Type does not match the signature');
      const fault = takeFault(ws.storageFaults, (f) => f.part === (grant.part ?? null));
      // A held PUT (its whole body received: `held` in the log) released with "drop" loses its connection and stores
      // nothing; its single-use address is spent, so the browser's own retry of the request is refused too.
      if (fault?.gate) entry.held = true;
      if (fault?.gate && (await fault.gate) === 'drop') {
        grant.used = true;
        req.socket.destroy();
      }
      if (res.destroyed || req.socket.destroyed) return;
      if (fault?.status) return answer(fault.status, { 'Content-Type': 'text/plain' }, 'Injected failure');
      const file = ws.files.get(fileId);
      if (!file || (grant.part && (file.multipart?.aborted || file.uploadStatus === 'completed'))) return answer(404, { 'Content-Type': 'text/plain' }, 'NoSuchUpload');
      grant.used = true;
      const etag = md5(bytes);
      if (grant.part) file.multipart.parts.set(grant.part, { bytes, etag });
      else file.bytes = bytes;
      answer(200, { ETag: etag, ...(fault?.hideEtag ? {} : { 'Access-Control-Expose-Headers': 'ETag' }) });
    });
  });

  const serveObject = (fileId, grant, req, answer) => {
    const file = ws.files.get(fileId);
    if (!file?.bytes) return answer(404, { 'Content-Type': 'text/plain' }, 'NoSuchKey');
    const headers = { 'Content-Type': file.mimeType, 'Accept-Ranges': 'bytes' };
    if (grant.download) headers['Content-Disposition'] = `attachment; filename="${file.name.replace(/["\\\r\n]/g, '_')}"`;
    const range = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
    if (range) {
      const start = Number(range[1]);
      const end = range[2] ? Math.min(Number(range[2]), file.bytes.length - 1) : file.bytes.length - 1;
      if (start >= file.bytes.length) return answer(416, { 'Content-Range': `bytes */${file.bytes.length}` });
      return answer(206, { ...headers, 'Content-Range': `bytes ${start}-${end}/${file.bytes.length}` }, file.bytes.subarray(start, end + 1));
    }
    return answer(200, headers, file.bytes);
  };

  await Promise.all([api, storage].map((s) => new Promise((ok) => s.listen(0, '127.0.0.1', ok))));
  ws.apiUrl = `http://127.0.0.1:${api.address().port}`;
  ws.storageOrigin = `http://127.0.0.1:${storage.address().port}`;

  /** The bytes stored for a file (whole or assembled), or null. */
  ws.bytesOf = (id) => ws.files.get(id)?.bytes ?? null;
  /** The file records with their stored state, for checks. */
  ws.fileList = () => [...ws.files.values()];
  /** Adds completed files (optionally in the recycle bin) with small contents; answers them. */
  ws.seedFiles = (
    count,
    { workspaceId = ws.workspaces[0].id, deleted = false, mimeType = 'text/plain', name = (i) => `note-${String(i).padStart(3, '0')}.txt`, bytes: content = (i) => Buffer.from(`file ${i}\n`) } = {},
  ) => {
    const made = [];
    for (let i = 1; i <= count; i++) {
      const bytes = content(i);
      const at = new Date(Date.UTC(2026, 0, 1, 0, 0, i)).toISOString();
      const file = {
        id: randomUUID(),
        workspaceId,
        name: name(i),
        mimeType,
        size: bytes.length,
        uploadStatus: 'completed',
        createdAt: at,
        updatedAt: at,
        uploadedAt: at,
        deletedAt: deleted ? at : null,
        bytes,
        contentHash: sha256(bytes),
      };
      ws.files.set(file.id, file);
      made.push(file);
    }
    return made;
  };
  ws.close = async () => {
    ws.storageDown = false;
    await Promise.all([api, storage].map((s) => new Promise((ok) => (s.closeAllConnections?.(), s.close(ok)))));
  };
  return ws;
}

/**
 * Makes the fake application's next `api_request` whose path begins with
 * `pathPrefix` reject with `error`, as a failed command does (the tunnel then
 * answers status 0).
 */
export function rejectBridgeOnce(app, pathPrefix, error = 'Network error: connection refused') {
  const previous = app.overrides.api_request;
  app.overrides.api_request = async (args) => {
    if (String(args.path).startsWith(pathPrefix)) {
      if (previous) app.overrides.api_request = previous;
      else delete app.overrides.api_request;
      throw error;
    }
    return (previous ?? app.commands().api_request)(args);
  };
}
