/*
 * Checks SharedMemory in both its forms: anonymous, with an empty name, and named, where several
 * mappings and processes see the same bytes. A named block lasts as long as something holds it.
 */
#include "platform/shm.h"

#include <cstring>

#include "platform/process.h"
#include "test_support.h"

using namespace platform;

TEST(SharedMemory, AnonymousIsZeroedAndWritable) {
    auto m = SharedMemory::Create("", 1 << 20);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Size(), 1u << 20);
    EXPECT_FALSE(m->AlreadyExisted());
    auto* p = static_cast<unsigned char*>(m->Data());
    EXPECT_EQ(p[0], 0);
    // The last byte, at offset 1048575, shows that the whole size is mapped.
    EXPECT_EQ(p[(1 << 20) - 1], 0);
    std::memset(p, 0xAB, 1 << 20);
    EXPECT_EQ(p[12345], 0xAB);
    DWORD error = 0;
    EXPECT_FALSE(SharedMemory::Create("", 0, &error));
    EXPECT_EQ(error, ERROR_INVALID_PARAMETER);
}

TEST(SharedMemory, NamedRoundTripAcrossMappingsAndProcesses) {
    const std::string name = "Local\\NqTestMap" + std::to_string(getpid());
    DWORD error = 0;
    auto creator = SharedMemory::Create(name, 4096, &error);
    ASSERT_TRUE(creator);
    EXPECT_EQ(error, ERROR_SUCCESS);

    // Creating an existing name succeeds but still sets ERROR_ALREADY_EXISTS, so success must be
    // judged by the returned pointer, not by the error.
    auto second = SharedMemory::Create(name, 4096, &error);
    ASSERT_TRUE(second);
    EXPECT_EQ(error, ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(second->AlreadyExisted());
    std::strcpy(static_cast<char*>(creator->Data()), "from creator");
    EXPECT_STREQ(static_cast<char*>(second->Data()), "from creator");

    auto child = StartProcess(HelperPath(), {"shmwrite", name, "from child"}, {});
    ASSERT_TRUE(child);
    // The wait must precede the check, since the helper writes to the block from its own process.
    child->Wait(10000);
    EXPECT_EQ(child->ExitCode(), 0u);
    EXPECT_STREQ(static_cast<char*>(creator->Data()), "from child");

    EXPECT_FALSE(SharedMemory::Create(name, 8192, &error));   // larger than the existing one
    // Both mappings have to go before the name does; with either one left, Open would still find
    // the block.
    second.reset();
    creator.reset();
    EXPECT_FALSE(SharedMemory::Open(name, &error));
    EXPECT_EQ(error, ERROR_FILE_NOT_FOUND);
}
