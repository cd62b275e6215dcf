// Addresses on the download server. The server origin and the Linux runtime
// paths are settings of the build; a path left empty gives an empty constant.
/* global __ARDOVANE_SERVER__, __ARDOVANE_JAVA_LINUX64__, __ARDOVANE_JAVA_LINUX32__ */

export const server = __ARDOVANE_SERVER__;

const address = (path) => (path ? `${server}${path}` : '');

export const macOSARM = address('/java/jre18.0.2+10-macos-aarch64-full.zip');
export const macOS64 = address('/java/jre18.0.2+10-macos-amd64-full.zip');
export const windows32 = address('/java/jre18.0.2+10-windows-i586-full.zip');
export const windows64 = address('/java/jre18.0.2+10-windows-amd64-full.zip');
export const linux32 = address(__ARDOVANE_JAVA_LINUX32__);
export const linux64 = address(__ARDOVANE_JAVA_LINUX64__);
export const launcherJar = address('/Ardovane.jar');
