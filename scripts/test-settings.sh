# The build settings of the test build: a local web application and keys made for the tests,
# whose private halves live under tests/keys and never in the program.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
QM_TEST_APP_PORT=47831
QM_TEST_SETTINGS=(
  -DQM_WERROR=ON
  -DQM_THREAD_CHECKS=ON
  -DQM_APP_URL=http://127.0.0.1:${QM_TEST_APP_PORT}
  -DQM_APP_IDENTIFIER=com.quillomere.desktop
  -DQM_SERVER_KEY="$(cat "$root/tests/keys/server-test.pub.b64")"
  -DQM_UPDATER_PUBKEY="$(base64 -w0 "$root/tests/keys/updater-test.pub")"
  -DQM_UPDATE_FIRST_DELAY_S=2
  -DQM_UPDATE_INTERVAL_S=4
)
