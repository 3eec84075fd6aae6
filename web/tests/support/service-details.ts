// Connection details of the test services' servers, from the environment
// file the test-services script writes.

export function needEnv(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: source the test services' environment first`);
  return value;
}

/** The test MariaDB as a connection form sends it. */
export function mysqlServiceDetails(): Record<string, unknown> {
  return {
    host: needEnv('VELTRANE_TEST_MYSQL_HOST'),
    port: Number(needEnv('VELTRANE_TEST_MYSQL_PORT')),
    user: needEnv('VELTRANE_TEST_MYSQL_USER'),
    database: needEnv('VELTRANE_TEST_MYSQL_DB'),
    password: needEnv('VELTRANE_TEST_MYSQL_PASSWORD'),
    sslmode: 'PREFERRED'
  };
}
