import { describe, expect, it } from 'vitest';
import * as config from '../src/config.js';

describe('config', () => {
  it('builds every address from the server origin of the build', () => {
    expect(config.launcherJar).toBe(`${config.server}/Ardovane.jar`);
    expect(config.macOSARM).toBe(`${config.server}/java/jre18.0.2+10-macos-aarch64-full.zip`);
    expect(config.macOS64).toBe(`${config.server}/java/jre18.0.2+10-macos-amd64-full.zip`);
    expect(config.windows32).toBe(`${config.server}/java/jre18.0.2+10-windows-i586-full.zip`);
    expect(config.windows64).toBe(`${config.server}/java/jre18.0.2+10-windows-amd64-full.zip`);
  });

  it.runIf(process.env.ARDOVANE_JAVA_LINUX64 === undefined && process.env.ARDOVANE_JAVA_LINUX32 === undefined)(
    'has real Linux runtime archives when the build names none',
    () => {
      expect(config.linux64).toBe(`${config.server}/java/jre18.0.2+10-linux-amd64-full.zip`);
      expect(config.linux32).toBe(`${config.server}/java/jre18.0.2+10-linux-i586-full.zip`);
    },
  );
});
