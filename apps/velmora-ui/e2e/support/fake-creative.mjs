// Projects, tasks, collections, masters and their cloud stem jobs for the
// fake work space (fake-workspace.mjs): `addCreativeRoutes(ws)` adds the
// routes and answers the store they keep (`store.projects`, `.masters`, …).
//
// What these routes enforce, as a strict server would:
// - 400: an art type outside the six, a collection type outside the four, a
//   phase or creative path of another type, a title of 0 or more than 255
//   characters, a collection description that is not text (or null), a date
//   that is not year-month-day, `musicMetadata` fields of the wrong type,
//   stems outside the nine or none, `limit` above the route's maximum, an
//   unknown `orderBy`;
// - 404: a parent, project, master, collection or file of another work space
//   (or none), and removing a project that is not in the collection;
// - 409: a project added to a collection twice, stems already extracted
//   without `force`, cancelling a job that has finished, a source file that
//   is not completed;
// - 403: a write without the permission for its subject (`ws.permissions`).
// A collection's projects keep positions 1..n: a removal closes the gap.
// A "cover_art" artifact sets the master's `coverFileId`. Stem jobs move
// pending → uploading → splitting → downloading → completed, one step per
// `store.tick()` (the test's clock).
import { randomUUID } from 'node:crypto';

import { HttpError } from './fake-workspace.mjs';

const ART = {
  music: { phases: ['ideation', 'pre_production', 'production', 'mixing_mastering', 'distribution', 'marketing', 'released'], paths: ['music_first', 'lyrics_first'] },
  video: { phases: ['ideation', 'scripting', 'pre_production', 'production', 'post_production', 'distribution', 'marketing', 'released'], paths: ['script_first', 'footage_first'] },
  short: { phases: ['ideation', 'production', 'editing', 'publishing', 'promotion'], paths: ['planned', 'spontaneous'] },
  photo: { phases: ['planning', 'shooting', 'editing', 'publishing', 'promotion'], paths: ['studio', 'location', 'conceptual'] },
  digital_art: { phases: ['concept', 'creation', 'refinement', 'publishing', 'promotion'], paths: ['traditional_digital', 'generative', 'mixed_media'] },
  feature_film: { phases: ['development', 'financing', 'pre_production', 'production', 'post_production', 'marketing', 'distribution'], paths: ['original_screenplay', 'adapted_screenplay', 'documentary'] },
};
const STEMS = ['vocals', 'instrumental', 'drums', 'bass', 'guitar', 'piano', 'synthesizer', 'strings', 'wind'];
const JOB_STEPS = ['pending', 'uploading', 'splitting', 'downloading', 'completed'];
const JOB_PROGRESS = { pending: 0, uploading: 20, splitting: 50, downloading: 80, completed: 100 };
const COLLECTION_TYPES = ['playlist', 'compilation', 'portfolio', 'collection'];

export function addCreativeRoutes(ws) {
  const store = { projects: new Map(), tasks: new Map(), masters: new Map(), jobs: new Map(), collections: new Map(), sparkLinks: [] };
  const now = () => new Date().toISOString();
  const may = (action, subject) => {
    if (!ws.permissions.some((p) => p.subject === subject && (p.action === action || p.action === 'manage'))) throw new HttpError(403, 'Forbidden');
  };
  const own = (workspaceId) => {
    if (!ws.workspaces.some((w) => w.id === workspaceId)) throw new HttpError(404, 'Workspace not found');
  };
  const found = (map, id, what) => {
    const record = map.get(id);
    if (!record || !ws.workspaces.some((w) => w.id === record.workspaceId)) throw new HttpError(404, `${what} not found`);
    return record;
  };
  const title = (value) => {
    if (typeof value !== 'string' || value.trim().length === 0 || value.length > 255) throw new HttpError(400, 'title must have 1 to 255 characters');
    return value;
  };
  const description = (value) => {
    if (value === undefined || value === null) return null;
    if (typeof value !== 'string') throw new HttpError(400, 'description must be text');
    return value;
  };
  const collectionType = (value) => {
    if (!COLLECTION_TYPES.includes(value)) throw new HttpError(400, 'Unknown collection type');
    return value;
  };
  const day = (value) => {
    if (value === undefined || value === null) return value ?? null;
    const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(value));
    const d = m && new Date(Date.UTC(+m[1], +m[2] - 1, +m[3]));
    if (!d || d.getUTCDate() !== +m[3]) throw new HttpError(400, 'date must be year-month-day');
    return value;
  };
  const limit = (query, max) => {
    const n = query.limit === undefined ? 20 : Number(query.limit);
    if (!Number.isInteger(n) || n < 1 || n > max) throw new HttpError(400, `limit must be 1..${max}`);
    const offset = query.offset === undefined ? 0 : Number(query.offset);
    if (!Number.isInteger(offset) || offset < 0) throw new HttpError(400, 'bad offset');
    return { n, offset };
  };
  const order = (rows, query, fields, fallback) => {
    const by = query.orderBy ?? fallback;
    if (!fields.includes(by)) throw new HttpError(400, `Cannot order by ${by}`);
    const dir = query.orderDir ?? 'desc';
    if (dir !== 'asc' && dir !== 'desc') throw new HttpError(400, 'bad orderDir');
    return [...rows].sort((a, b) => (dir === 'asc' ? 1 : -1) * String(a[by] ?? '').localeCompare(String(b[by] ?? '')) || a.id.localeCompare(b.id));
  };
  const pageOf = (rows, query, max) => {
    const { n, offset } = limit(query, max);
    return [200, { data: rows.slice(offset, offset + n), total: rows.length }];
  };
  const metadata = (value) => {
    if (value === undefined || value === null) return value;
    if (typeof value !== 'object' || Array.isArray(value)) throw new HttpError(400, 'musicMetadata must be an object');
    for (const [k, v] of Object.entries(value)) {
      const numeric = ['year', 'trackNumber', 'bpm', 'duration'].includes(k);
      if (numeric ? typeof v !== 'number' : typeof v !== 'string') throw new HttpError(400, `musicMetadata.${k} has the wrong type`);
    }
    return value;
  };
  const fileOf = (id) => {
    const file = ws.files.get(id);
    if (!file || !ws.workspaces.some((w) => w.id === file.workspaceId)) throw new HttpError(404, 'File not found');
    return file;
  };

  store.tick = () => {
    for (const job of store.jobs.values()) {
      const at = JOB_STEPS.indexOf(job.status);
      if (at < 0 || at === JOB_STEPS.length - 1) continue;
      job.status = JOB_STEPS[at + 1];
      job.progress = JOB_PROGRESS[job.status];
      job.updatedAt = now();
      if (job.status === 'completed') {
        job.completedAt = now();
        const master = store.masters.get(job.masterId);
        for (const stem of job.requestedStems) master.artifacts.push({ id: randomUUID(), artifactType: `stem_${stem}`, fileId: null, label: stem, createdAt: now() });
      }
    }
  };
  store.addProject = (fields) => {
    const p = { id: randomUUID(), workspaceId: ws.workspaces[0].id, title: 'Untitled', artType: 'music', currentPhase: 'ideation', parentId: null, coverFileId: null, createdAt: now(), updatedAt: now(), ...fields };
    store.projects.set(p.id, p);
    return p;
  };
  store.addCollection = (fields) => {
    const c = { id: randomUUID(), workspaceId: ws.workspaces[0].id, title: 'Untitled', description: null, collectionType: 'collection', projects: [], createdAt: now(), updatedAt: now(), ...fields };
    store.collections.set(c.id, c);
    return c;
  };
  store.clear = () => {
    for (const map of [store.projects, store.tasks, store.masters, store.jobs, store.collections]) map.clear();
    store.sparkLinks.length = 0;
  };

  const projectReply = (p) => ({
    ...p,
    children: [...store.projects.values()].filter((c) => c.parentId === p.id),
    sparks: store.sparkLinks.filter((l) => l.projectId === p.id).map((l) => ({ sparkId: l.sparkId })),
    mastersCount: [...store.masters.values()].filter((m) => m.projectId === p.id && !m.deletedAt).length,
  });

  ws.addRoutes({
    'GET /velmora/projects': ({ query }) => {
      if (query.artType !== undefined && !ART[query.artType]) throw new HttpError(400, 'Unknown art type');
      own(query.workspaceId);
      const rows = [...store.projects.values()].filter(
        (p) =>
          p.workspaceId === query.workspaceId &&
          (query.artType === undefined || p.artType === query.artType) &&
          (query.phase === undefined || p.currentPhase === query.phase) &&
          (query.parentId === undefined || (query.parentId === 'null' ? p.parentId === null : p.parentId === query.parentId)) &&
          (query.search === undefined || p.title.toLowerCase().includes(query.search.toLowerCase())),
      );
      return pageOf(order(rows, query, ['updatedAt', 'createdAt', 'title'], 'updatedAt'), query, 100);
    },
    'POST /velmora/projects': ({ body }) => {
      may('create', 'Project');
      own(body.workspaceId);
      const art = ART[body.artType];
      if (!art) throw new HttpError(400, 'Unknown art type');
      if (body.creativePath !== undefined && !art.paths.includes(body.creativePath)) throw new HttpError(400, 'Creative path of another type');
      if (body.parentId !== undefined) found(store.projects, body.parentId, 'Parent');
      const p = store.addProject({
        workspaceId: body.workspaceId,
        title: title(body.title),
        artType: body.artType,
        description: body.description ?? null,
        creativePath: body.creativePath ?? null,
        targetReleaseDate: day(body.targetReleaseDate),
        parentId: body.parentId ?? null,
        currentPhase: art.phases[0],
        metadata: body.metadata ?? null,
      });
      return [201, p];
    },
    'GET /velmora/projects/:id': ({ params }) => [200, projectReply(found(store.projects, params.id, 'Project'))],
    'PATCH /velmora/projects/:id': ({ params, body }) => {
      may('update', 'Project');
      const p = found(store.projects, params.id, 'Project');
      if ('coverFileId' in body && body.coverFileId !== null) fileOf(body.coverFileId);
      Object.assign(p, body, { updatedAt: now() });
      return [200, p];
    },
    'DELETE /velmora/projects/:id': ({ params }) => {
      may('delete', 'Project');
      found(store.projects, params.id, 'Project');
      store.projects.delete(params.id);
      return [200, {}];
    },
    'GET /velmora/projects/:id/ancestors': ({ params }) => {
      const chain = [];
      for (let p = found(store.projects, params.id, 'Project'); p.parentId; ) {
        p = store.projects.get(p.parentId);
        chain.unshift({ id: p.id, title: p.title });
      }
      return [200, { data: chain }];
    },
    'PUT /velmora/projects/:id/phase': ({ params, body }) => {
      may('update', 'Project');
      const p = found(store.projects, params.id, 'Project');
      if (!ART[p.artType].phases.includes(body.phase)) throw new HttpError(400, 'Phase of another type');
      p.currentPhase = body.phase;
      return [200, {}];
    },
    'POST /velmora/projects/:id/sparks': ({ params, body }) => {
      may('update', 'Project');
      found(store.projects, params.id, 'Project');
      store.sparkLinks.push({ projectId: params.id, sparkId: body.sparkId });
      return [201, {}];
    },
    'GET /velmora/projects/:id/tasks': ({ params, query }) => {
      found(store.projects, params.id, 'Project');
      limit(query, 100);
      return [200, { data: [...store.tasks.values()].filter((t) => t.projectId === params.id) }];
    },
    'POST /velmora/projects/:id/tasks': ({ params, body }) => {
      may('create', 'Project');
      const p = found(store.projects, params.id, 'Project');
      if (body.phase !== undefined && !ART[p.artType].phases.includes(body.phase)) throw new HttpError(400, 'Phase of another type');
      const t = { id: randomUUID(), projectId: p.id, title: title(body.title), phase: body.phase ?? null, status: 'todo' };
      store.tasks.set(t.id, t);
      return [201, t];
    },
    'GET /velmora/projects/:id/masters': ({ params, query }) => {
      found(store.projects, params.id, 'Project');
      limit(query, 200);
      const ids = new Set([params.id]);
      if (query.recursive === 'true') for (const p of store.projects.values()) if (ids.has(p.parentId)) ids.add(p.id);
      const rows = [...store.masters.values()].filter((m) => ids.has(m.projectId) && !m.deletedAt);
      return [200, { data: rows, total: rows.length }];
    },
    'GET /velmora/projects/:id/artifacts': ({ params }) => [200, { data: found(store.projects, params.id, 'Project').artifacts ?? [] }],

    'GET /velmora/masters': ({ query }) => {
      if (query.workspaceId !== undefined) own(query.workspaceId);
      const rows = [...store.masters.values()].filter(
        (m) =>
          !m.deletedAt &&
          ws.workspaces.some((w) => w.id === m.workspaceId) &&
          (query.search === undefined || m.title.toLowerCase().includes(query.search.toLowerCase())) &&
          (query.status === undefined || m.status === query.status) &&
          (query.artist === undefined || (m.musicMetadata?.artist ?? '') === query.artist) &&
          (query.album === undefined || (m.musicMetadata?.album ?? '') === query.album),
      );
      return pageOf(order(rows, query, ['title', 'createdAt', 'updatedAt'], 'createdAt'), query, 100);
    },
    'POST /velmora/masters': ({ body }) => {
      may('create', 'Master');
      own(body.workspaceId);
      const m = {
        id: randomUUID(),
        workspaceId: body.workspaceId,
        title: title(body.title),
        description: body.description ?? null,
        status: 'draft',
        musicMetadata: metadata(body.musicMetadata) ?? null,
        sourceFileId: null,
        coverFileId: null,
        projectId: null,
        artifacts: [],
        createdAt: now(),
        updatedAt: now(),
      };
      store.masters.set(m.id, m);
      return [201, m];
    },
    'GET /velmora/masters/:id/detail': ({ params }) => [200, found(store.masters, params.id, 'Master')],
    'PATCH /velmora/masters/:id': ({ params, body }) => {
      may('update', 'Master');
      const m = found(store.masters, params.id, 'Master');
      if ('musicMetadata' in body) metadata(body.musicMetadata);
      if ('title' in body) title(body.title);
      if (body.projectId) found(store.projects, body.projectId, 'Project');
      for (const [k, v] of Object.entries(body)) if (v !== undefined) m[k] = v;
      m.updatedAt = now();
      return [200, m];
    },
    'DELETE /velmora/masters/:id': ({ params }) => {
      may('delete', 'Master');
      found(store.masters, params.id, 'Master').deletedAt = now();
      return [200, {}];
    },
    'POST /velmora/masters/:id/artifacts': ({ params, body }) => {
      may('update', 'Master');
      const m = found(store.masters, params.id, 'Master');
      const file = fileOf(body.fileId);
      const a = { id: randomUUID(), artifactType: String(body.artifactType), fileId: file.id, label: body.label ?? null, createdAt: now() };
      m.artifacts.push(a);
      if (a.artifactType === 'cover_art') m.coverFileId = file.id;
      if (a.artifactType === 'source' && !m.sourceFileId) m.sourceFileId = file.id;
      return [201, a];
    },
    'GET /velmora/masters/:id/stems': ({ params }) => {
      found(store.masters, params.id, 'Master');
      return [200, { data: [...store.jobs.values()].filter((j) => j.masterId === params.id) }];
    },
    'POST /velmora/masters/:id/stems': ({ params, body }) => {
      may('create', 'Stem');
      const m = found(store.masters, params.id, 'Master');
      if (!Array.isArray(body.stems) || body.stems.length === 0 || body.stems.some((s) => !STEMS.includes(s))) throw new HttpError(400, 'Unknown stems');
      if (fileOf(body.sourceFileId).uploadStatus !== 'completed') throw new HttpError(409, 'Source not completed');
      const done = [...store.jobs.values()].filter((j) => j.masterId === m.id && j.status === 'completed').flatMap((j) => j.requestedStems);
      if (!body.force && body.stems.some((s) => done.includes(s))) throw new HttpError(409, 'Stems already extracted');
      const job = { id: randomUUID(), masterId: m.id, status: 'pending', progress: 0, requestedStems: body.stems, startedAt: now(), completedAt: null, updatedAt: now(), errorMessage: null };
      store.jobs.set(job.id, job);
      return [201, job];
    },
    'POST /velmora/masters/:id/stems/:jobId/cancel': ({ params }) => {
      found(store.masters, params.id, 'Master');
      const job = store.jobs.get(params.jobId);
      if (!job || job.masterId !== params.id) throw new HttpError(404, 'Job not found');
      if (!JOB_STEPS.slice(0, 4).includes(job.status)) throw new HttpError(409, 'Job has finished');
      job.status = 'cancelled';
      job.updatedAt = now();
      return [200, {}];
    },

    'GET /velmora/collections': ({ query }) => {
      own(query.workspaceId);
      if (query.collectionType !== undefined && !COLLECTION_TYPES.includes(query.collectionType)) throw new HttpError(400, 'Unknown type');
      const rows = [...store.collections.values()].filter(
        (c) =>
          c.workspaceId === query.workspaceId &&
          (query.collectionType === undefined || c.collectionType === query.collectionType) &&
          (query.search === undefined || c.title.toLowerCase().includes(query.search.toLowerCase())),
      );
      return pageOf(rows, query, 100);
    },
    'POST /velmora/collections': ({ body }) => {
      may('create', 'Collection');
      own(body.workspaceId);
      const c = {
        id: randomUUID(),
        workspaceId: body.workspaceId,
        title: title(body.title),
        description: description(body.description),
        collectionType: collectionType(body.collectionType),
        projects: [],
        createdAt: now(),
        updatedAt: now(),
      };
      store.collections.set(c.id, c);
      return [201, c];
    },
    'PATCH /velmora/collections/:id': ({ params, body }) => {
      may('update', 'Collection');
      const c = found(store.collections, params.id, 'Collection');
      const changes = {};
      if ('title' in body) changes.title = title(body.title);
      if ('description' in body) changes.description = description(body.description);
      if ('collectionType' in body) changes.collectionType = collectionType(body.collectionType);
      Object.assign(c, changes, { updatedAt: now() });
      return [200, c];
    },
    'DELETE /velmora/collections/:id': ({ params }) => {
      may('delete', 'Collection');
      found(store.collections, params.id, 'Collection');
      store.collections.delete(params.id);
      return [200, {}];
    },
    'POST /velmora/collections/:id/projects': ({ params, body }) => {
      may('update', 'Collection');
      const c = found(store.collections, params.id, 'Collection');
      const p = found(store.projects, body.projectId, 'Project');
      if (c.projects.some((x) => x.projectId === p.id)) throw new HttpError(409, 'Project already in collection');
      c.projects.push({ projectId: p.id, projectTitle: p.title, projectArtType: p.artType, position: c.projects.length + 1, addedAt: now() });
      return [201, {}];
    },
    'DELETE /velmora/collections/:id/projects/:projectId': ({ params }) => {
      may('update', 'Collection');
      const c = found(store.collections, params.id, 'Collection');
      const at = c.projects.findIndex((x) => x.projectId === params.projectId);
      if (at < 0) throw new HttpError(404, 'Project not in collection');
      c.projects.splice(at, 1);
      c.projects.forEach((x, i) => (x.position = i + 1));
      c.updatedAt = now();
      return [200, {}];
    },
    'GET /velmora/collections/:id': ({ params }) => [200, found(store.collections, params.id, 'Collection')],
  });
  return store;
}
