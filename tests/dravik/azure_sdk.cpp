/*
 * Reads blobs and table entities back by running short Python scripts as separate processes.
 * SdkBlob and SdkEntities pass a connection string for a loopback port as the first argument and
 * take the script's output as the data, while SdkMissing only tries the imports. Data and error
 * text arrive in the same stream, so the exit status decides which of the two it is.
 */
#include "azure_sdk.h"

#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "azurite.h"
#include "host_fixture.h"

namespace dravik {
namespace {

// Debian's interpreter, where python3-azure installs; another python3 earlier
// on PATH would not see it.
constexpr const char *kPython = "/usr/bin/python3";

// Runs a script with the arguments; its standard output in out, the exit status returned.
int RunPython(const std::string &script, const std::vector<std::string> &args, std::string *out)
{
    qztest::TempDir dir;
    std::string file = dir.file("read.py");
    // The temporary stream is flushed and closed at the end of this statement, so the interpreter
    // finds the whole script.
    std::ofstream(file) << script;
    std::string command = std::string(kPython) + " " + file;
    // The quotes keep the shell from splitting the connection string at its semicolons. An
    // argument must not hold a single quote itself.
    for (const std::string &a : args)
        command += " '" + a + "'";
    // Brings Python's traceback into out, where callers take it as the error text.
    command += " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out->append(buf, n);
    int status = pclose(p);
    // An uncaught Python exception exits with 1; a child ended by a signal has no exit status and
    // gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// service is the setting's name, such as BlobEndpoint. The account goes into the path because the
// host is a bare loopback address.
std::string ConnectionString(const char *service, uint16_t port)
{
    return std::string("DefaultEndpointsProtocol=http;AccountName=") + kDevAccount + ";AccountKey=" + kDevKey + ";" +
           service + "=http://127.0.0.1:" + std::to_string(port) + "/" + kDevAccount + ";";
}

}  // namespace

std::string SdkMissing()
{
    std::string out;
    if (RunPython("import azure.storage.blob, azure.data.tables\n", {}, &out) != 0)
        return "the Azure SDK for Python (Debian python3-azure) is missing: " + out;
    return "";
}

bool SdkBlob(uint16_t blob_port, const std::string &container, const std::string &blob, std::string *content,
             std::string *err)
{
    // Writes through sys.stdout.buffer so that the blob's bytes arrive without text encoding or an
    // added newline.
    const char *script = "import sys\n"
                         "from azure.storage.blob import BlobServiceClient\n"
                         "c = BlobServiceClient.from_connection_string(sys.argv[1])\n"
                         "data = c.get_blob_client(sys.argv[2], sys.argv[3]).download_blob().readall()\n"
                         "sys.stdout.buffer.write(data)\n";
    std::string out;
    int rc = RunPython(script, {ConnectionString("BlobEndpoint", blob_port), container, blob}, &out);
    if (rc != 0) {
        *err = out;
        return false;
    }
    *content = out;
    return true;
}

bool SdkEntities(uint16_t table_port, const std::string &table, std::vector<std::string> *entities, std::string *err)
{
    // str(v) lets values through that json cannot encode, such as dates, and sorted keys give a
    // fixed text to compare. json.dumps escapes line breaks inside values, so one entity stays on
    // one line.
    const char *script = "import sys, json\n"
                         "from azure.data.tables import TableServiceClient\n"
                         "c = TableServiceClient.from_connection_string(sys.argv[1]).get_table_client(sys.argv[2])\n"
                         "for e in c.list_entities():\n"
                         "    print(json.dumps({k: str(v) for k, v in e.items()}, sort_keys=True))\n";
    std::string out;
    int rc = RunPython(script, {ConnectionString("TableEndpoint", table_port), table}, &out);
    if (rc != 0) {
        *err = out;
        return false;
    }
    entities->clear();
    size_t p = 0;
    while (p < out.size()) {
        size_t eol = out.find('\n', p);
        entities->push_back(out.substr(p, eol - p));
        // Moves past the line break, so a final one adds no empty entry: "a\nb\n" gives "a" and
        // "b".
        p = eol == std::string::npos ? out.size() : eol + 1;
    }
    return true;
}

}  // namespace dravik
