/* global process */
// Global set-up that runs the integration suites with accounts in a throw-away PostgreSQL
// (see ../CMakeLists.txt): every server they start shares one database.
import { startPostgres } from './postgres.mjs';

export default async function setup() {
  const pg = await startPostgres();
  process.env.TESSARY_TEST_DATABASE_URL = pg.createDatabase();
  return () => pg.stop();
}
